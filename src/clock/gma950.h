// SPDX-License-Identifier: GPL-2.0-or-later
// What the program knows of the GMA 950 as constant tables, from gma950.def: its identities, the
// clock settings and the report's mask. Nothing here needs the C++ runtime library, so that the
// speed file's reader and the resident programs share them with the console program.
#pragma once

#include <array>
#include <cstdint>

namespace gma950clock {

struct ClockSetting {
  char key;              // selects it in the menu
  const char* argument;  // selects it on the command line, and names it in the speed file
  unsigned megahertz;
  std::uint32_t registerValue;  // left in register 0xF0 of 00:02.0
};

// In menu order: 400, 250, 200 MHz.
inline constexpr std::array<ClockSetting, 3> kClockSettings = {{
#define GMA950_SETTING(key, argument, megahertz, registerValue) {key, argument, megahertz, registerValue},
#include "gma950.def"
}};

// Vendor and device, as the identity register at offset 0x00 holds them.
inline constexpr std::uint32_t kGma950Identities[] = {
#define GMA950_DEVICE(vendor, device) (vendor) | (device) << 16,
#include "gma950.def"
};

#define GMA950_REPORT_MASK(mask) inline constexpr std::uint32_t kReportMask = mask;
#include "gma950.def"

constexpr bool isGma950(std::uint32_t identity) {
  for (std::uint32_t known : kGma950Identities) {
    if (identity == known) return true;
  }
  return false;
}

// The setting whose value register 0xF0 holds, or nullptr for none of them.
constexpr const ClockSetting* findClockSettingByRegisterValue(std::uint32_t value) {
  for (const ClockSetting& setting : kClockSettings) {
    if (setting.registerValue == value) return &setting;
  }
  return nullptr;
}

}  // namespace gma950clock
