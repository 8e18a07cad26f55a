// SPDX-License-Identifier: GPL-2.0-or-later
// Chooses the speed for the power source and profile, and words what was chosen and what the
// register holds.
#include "policy/choice.h"

#include <cstring>

#include "clock/gma950.h"

namespace gma950clock {

// The source's own variable (on mains or on battery) is tried first, then the variable for any
// source, then a profile variable on top. For example, on battery with no battery speed set, the
// any-source speed is taken; if the profile is power-saver and its variable is set, that speed
// replaces it and the chooser becomes kOnSaver.
Choice choose(const Speeds& speeds, PowerSource source, std::string_view profile) {
  const SpeedVariable own = source == PowerSource::kMains ? SpeedVariable::kOnMains : SpeedVariable::kOnBattery;
  Choice choice = {speeds.get(own), own, source, ProfileName(profile)};
  // Zero means the source's variable is unset. The any-source variable may be zero too, which
  // leaves no speed at all.
  if (choice.speed == 0) {
    choice.speed = speeds.get(SpeedVariable::kAny);
    choice.chooser = SpeedVariable::kAny;
  }
  // kAny stands for "no profile variable" here, so balanced or an unknown profile keeps the
  // source's choice.
  SpeedVariable profiles = SpeedVariable::kAny;
  if (profile == "power-saver") profiles = SpeedVariable::kOnSaver;
  if (profile == "performance") profiles = SpeedVariable::kOnPerformance;
  // A profile variable that is unset (zero) never overrides what the source chose.
  if (profiles != SpeedVariable::kAny && speeds.get(profiles) != 0) {
    choice.speed = speeds.get(profiles);
    choice.chooser = profiles;
  }
  return choice;
}

bool readSpeeds(const ChoicePaths& paths, Speeds& speeds, Problem& problem) {
  return readSpeedFile(paths.speedFile, speeds, problem);
}

bool chooseNow(const ChoicePaths& paths, const Speeds& speeds, Choice& choice, Problem& problem) {
  PowerSource source = PowerSource::kMains;
  ProfileName profile;
  // The source is read before the profile. If either read fails, CHOICE is left untouched and
  // PROBLEM names the first failure.
  if (!readPowerSource(paths.supplies, source, problem) ||
      !readProfileRecord(paths.profileRecord, profile, problem)) {
    return false;
  }
  choice = choose(speeds, source, profile.view());
  return true;
}

Line describeChoice(const Choice& choice) {
  Line line;
  line.appendf("gma950clock: on %s power", getPowerSourceName(choice.source));
  if (!choice.profile.empty()) line.appendf(" in the %s profile", choice.profile.c_str());
  // Zero after choose() means no variable the speed file has applies to this source and profile.
  if (choice.speed == 0) {
    line.append(", no speed is chosen: register 0xF0 is left as it is");
  } else {
    line.appendf(", %s asks for %u MHz", getSpeedVariableName(choice.chooser), choice.speed);
  }
  return line;
}

unsigned getHeldSpeed(const ClockRegister& reading) {
  const ClockSetting* held = findClockSettingByRegisterValue(reading.value);
  // Zero covers both a register that was not read and a value matching no setting, so callers
  // cannot tell the two apart from this alone.
  return reading.state == ClockRegister::State::kRead && held != nullptr ? held->megahertz : 0;
}

Line describeRegister(const ClockRegister& reading) {
  Line line;
  // An unread register also falls to the else branch and prints its value.
  if (const unsigned held = getHeldSpeed(reading)) {
    line.appendf("gma950clock: the core clock is set to %u MHz", held);
  } else {
    // Masked, as the program reports it.
    line.appendf("gma950clock: register 0xF0 holds none of the settings: %x",
                 static_cast<unsigned>(reading.value ^ kReportMask));
  }
  return line;
}

Line describeRegisterFailure(const ClockRegister& reading, const char* path) {
  Line line;
  switch (reading.state) {
    case ClockRegister::State::kNoDevice:
      line.append("gma950clock: cannot read register 0xF0: the kernel lists no PCI device 00:02.0");
      break;
    case ClockRegister::State::kNotGma950:
      line.appendf("gma950clock: cannot read the clock: PCI 00:02.0 is %04x:%04x, not an Intel(R) GMA 950",
                   static_cast<unsigned>(reading.identity & 0xFFFFu), static_cast<unsigned>(reading.identity >> 16));
      break;
    case ClockRegister::State::kHeaderOnly:
      line.appendf("gma950clock: cannot read register 0xF0 of %s: the kernel shows it only to root with CAP_SYS_ADMIN",
                   path);
      break;
    case ClockRegister::State::kUnreadable:
      line.appendf("gma950clock: cannot read register 0xF0 of %s: %s", path, std::strerror(reading.error));
      break;
    // kRead yields an empty line; this is meant only for readings that failed.
    case ClockRegister::State::kRead:
      break;
  }
  return line;
}

Line describeNoSpeed(const char* speedFile) {
  Line line;
  // The allowed values come from getSpeedsText(), which lists every entry of kClockSettings.
  line.appendf("%s sets no GMA950CLOCK_SPEED; it must be %s", speedFile, getSpeedsText());
  return line;
}

}  // namespace gma950clock
