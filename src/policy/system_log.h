// SPDX-License-Identifier: GPL-2.0-or-later
// The log of the speed file's reader: the system log, under the tag gma950clock, where a log
// daemon listens. Early at boot none listens yet: the lines wait for one in a process of their
// own, for a while, and go to the kernel's log (dmesg) only where none comes. The kernel files what
// a program writes there under the user facility, and rsyslog as Debian sets it up never takes such
// lines in.
#pragma once

#include <string_view>

namespace gma950clock {

struct LogPaths {
  const char* socket;  // the system log's, /dev/log
  const char* kmsg;    // the kernel's log, /dev/kmsg
  int waitSeconds;     // how long lines wait for a log daemon; 0: not at all
};

// Logs each line of TEXT but the empty ones. Lines that wait do so in a child that holds neither
// the caller's turn (the descriptor HELD, or -1) nor its standard output, and outlives a
// terminal's hang-up: so does the caller from here on, which is about to end.
void writeToLog(const LogPaths& paths, std::string_view text, int held);

}  // namespace gma950clock
