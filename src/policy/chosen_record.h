// SPDX-License-Identifier: GPL-2.0-or-later
// What the callers of the speed file's reader share: the record of what was chosen last (up to
// 1.8 gma950clock@auto.service's, and without systemd the events'), and the turns the callers that
// write take.
#pragma once

#include "policy/bounded_text.h"
#include "policy/choice.h"

namespace gma950clock {

// What the record notes: a speed, "none", or "unusable: " and why the choice could not be made.
using Noted = BoundedText<Problem::kCapacity + 16>;

// What the record at PATH notes, nothing where there is none.
Noted readNoted(const char* path);
// Notes WHAT in the record at PATH, replaced whole, never emptied first: udev's events read it at
// any moment, and would take an empty one for no start since boot. False where it noted WHAT
// already.
bool noteChosen(const char* path, const Noted& what);
// What a choice is noted as; PROBLEM, where it could not be made.
Noted describeChosen(const Choice* choice, const Problem& problem);

// Notes CHOSE with NOTE, then has it chosen anew with CHOOSE_AGAIN, until what is chosen is what
// was noted: @auto's condition notes its choice for udev's events, and an event that read the note
// before compared the source with the choice before it, so a source that changed meanwhile is
// read again here. A choice that could not be made is not made again.
template <typename Note, typename ChooseAgain>
void noteUntilSettled(const Noted& chose, Note note, ChooseAgain chooseAgain) {
  Noted noted;
  while (chose != noted.view()) {
    noted = chose;
    note(noted);
    if (!startsWith(chose.view(), "unusable:")) chooseAgain();
  }
}

// Takes the callers' turn at the lock file PATH: returns its descriptor, held until it is closed
// (or the process ends), or -1 where the lock cannot be had (a /run that cannot be written): each
// goes alone then.
int takeTurn(const char* path);

}  // namespace gma950clock
