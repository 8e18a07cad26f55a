// SPDX-License-Identifier: GPL-2.0-or-later
// Which speed to set: the speed file's choice for the power source and the power profile, what
// the register holds, and how the two are told.
#pragma once

#include <string_view>

#include "clock/clock_register.h"
#include "policy/power_source.h"
#include "policy/profile.h"
#include "policy/speed_file.h"

namespace gma950clock {

// What the speed file chooses now: a speed (0 for none), the variable that chose it, and the
// source and the profile it was chosen for.
struct Choice {
  unsigned speed;
  SpeedVariable chooser;
  PowerSource source;
  ProfileName profile;
};

// A profile with a speed of its own wins over the source's; without one, or in any other profile,
// the source's own wins over the speed for every source.
Choice choose(const Speeds& speeds, PowerSource source, std::string_view profile);

// Everything the speed file chooses by, read now: the file, the supplies, the profile noted. False,
// with PROBLEM saying why, where any of them cannot be used.
struct ChoicePaths {
  const char* speedFile;
  const char* supplies;
  const char* profileRecord;
};
bool readSpeeds(const ChoicePaths& paths, Speeds& speeds, Problem& problem);
// The source and the profile read anew, and the choice SPEEDS makes for them.
bool chooseNow(const ChoicePaths& paths, const Speeds& speeds, Choice& choice, Problem& problem);

// What the log and the status say, a line each.
using Line = BoundedText<kLongestSpeedFileLine + 1024>;
// "gma950clock: on mains power[ in the P profile], VARIABLE asks for N MHz", or that it chooses
// none.
Line describeChoice(const Choice& choice);
// "gma950clock: the core clock is set to N MHz", or the masked value the register holds.
Line describeRegister(const ClockRegister& reading);
// Why the register could not be read, for standard error.
Line describeRegisterFailure(const ClockRegister& reading, const char* path);
// The line that a speed file which chooses no speed at all is logged with.
Line describeNoSpeed(const char* speedFile);

// The setting register 0xF0 holds: its speed, or 0 for none of them.
unsigned getHeldSpeed(const ClockRegister& reading);

}  // namespace gma950clock
