// SPDX-License-Identifier: GPL-2.0-or-later
// Runs another program and waits for it: the console program where the clock is to be set, and
// what asks systemd for a job where no bus library is linked.
#pragma once

#include "policy/bounded_text.h"

namespace gma950clock {

// What a program printed, on standard output and standard error in the order printed: the console
// program's report is well within it.
using ProcessOutput = BoundedText<4096>;

// Runs ARGUMENTS (ARGUMENTS[0] found on PATH where it holds no slash, the list ended by nullptr)
// with standard input from /dev/null and the rest of the environment as it is, and waits for it.
// Its standard output and error go into OUTPUT, or to /dev/null for nullptr. Returns its exit
// status, 128 and the signal's number where a signal ended it, or 127 where it could not start.
int runProcess(const char* const* arguments, ProcessOutput* output);

}  // namespace gma950clock
