// SPDX-License-Identifier: GPL-2.0-or-later
// What a resident program of an old machine gives back each time it has done its work and waits.
#pragma once

namespace gma950clock {

// Gives back what the last piece of work took: the heap's free pages, and the pages of program
// code it mapped on the way. Code is mapped a window of pages at a time, and code that only this
// process runs (the D-Bus library's, mostly) would stay in its memory alone until it ends; dropped,
// it is mapped again from the page cache the next time it runs. Only code is dropped: a page that
// was ever written, relocated data among them, is never touched.
void giveBackIdleMemory();

}  // namespace gma950clock
