// SPDX-License-Identifier: GPL-2.0-or-later
// The resident service (gma950clockd) as the one-shot roads see it: where it keeps its lock and
// the profile it follows, and how they leave the work to it where it runs.
#pragma once

namespace gma950clock {

// The service's folder in /run: its lock, held while it runs, with its process id in it, and the
// power profile it follows (active-profile), which the speed file's reader's status names.
inline constexpr const char* kServiceFolder = "/run/gma950clockd";

// Whether the service whose folder is FOLDER runs: its lock is held.
bool isResidentServiceRunning(const char* folder);
// Where it runs, has it apply the speed now (SIGUSR1), as after a wake: true then.
bool wakeResidentService(const char* folder);

}  // namespace gma950clock
