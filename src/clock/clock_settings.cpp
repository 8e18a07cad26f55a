// SPDX-License-Identifier: GPL-2.0-or-later
// Rewrites register 0xF0 of the GMA 950 (PCI 00:02.0), which selects the graphics core clock.
#include "clock_settings.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "clock_writes.h"

namespace gma950clock {
namespace {

// Formatted apart from `out` so the caller's stream flags neither shape nor absorb it.
std::string hexDigits(std::uint32_t value) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(value));
  return digits;
}

// Selecting before every data access narrows the window in which another user of the shared
// address port can redirect our access. All ones is no value of register 0xF0: it is what the
// ports answer when nothing responds.
ReadResult readClockRegister(ConfigPortAccess& ports) {
  ports.selectConfigRegister(kGma950ClockRegisterAddress);
  ReadResult result = ports.readConfigData();
  if (result.read && result.value == 0xFFFFFFFFu) {
    result = {false, result.value, "register 0xF0 of PCI 00:02.0 reads as all ones"};
  }
  return result;
}

AccessResult writeClockRegister(ConfigPortAccess& ports, std::uint32_t value) {
  ports.selectConfigRegister(kGma950ClockRegisterAddress);
  return ports.writeConfigData(value);
}

// The register's two writes, as every writer makes them. Returns what went wrong, or nothing;
// `changed` tells whether anything was written.
std::string writeSetting(ConfigPortAccess& ports, std::uint32_t value, std::uint32_t before,
                         bool& changed) {
  std::string reasons[3];
  int attempt = 0;
  const WriteFailure failure = writeClockSetting(
      [&](std::uint32_t written) {
        const AccessResult result = writeClockRegister(ports, written);
        reasons[attempt++] = result.reason;
        return result.granted;
      },
      value, before);
  changed = failure != WriteFailure::kIntermediate;
  switch (failure) {
    case WriteFailure::kNone:
      return {};
    case WriteFailure::kIntermediate:
      return reasons[0] + "; nothing was changed";
    case WriteFailure::kSetting:
      return reasons[1] + "; the value read before was written back";
    case WriteFailure::kRestore:
      break;
  }
  return reasons[1] + "; writing back the value read before failed too: " + reasons[2];
}

}  // namespace

const std::array<ClockSetting, 3>& getClockSettings() { return kClockSettings; }

const ClockSetting* findClockSettingByArgument(const char* argument) {
  for (const ClockSetting& setting : kClockSettings) {
    if (std::strcmp(setting.argument, argument) == 0) return &setting;
  }
  return nullptr;
}

const ClockSetting* findClockSettingByKey(char key) {
  for (const ClockSetting& setting : kClockSettings) {
    if (setting.key == key) return &setting;
  }
  return nullptr;
}

bool applyClockSetting(const ClockSetting& setting, ConfigPortAccess& ports, std::ostream& out,
                       std::ostream& err) {
  out << "\nHacking hardware registers now...\n\n";

  const AccessResult access = ports.requestPortAccess();
  if (!access.granted) {
    err << "gma950clock: cannot access " << access.reason << '\n';
    return false;
  }

  ports.selectConfigRegister(kGma950IdentityAddress);
  const ReadResult identity = ports.readConfigData();
  if (!identity.read) {
    err << "gma950clock: cannot read the identity of PCI 00:02.0: " << identity.reason
        << "; nothing was changed\n";
    return false;
  }
  if (!isGma950(identity.value)) {
    char vendorAndDevice[10];
    std::snprintf(vendorAndDevice, sizeof vendorAndDevice, "%04x:%04x",
                  static_cast<unsigned>(identity.value & 0xFFFFu),
                  static_cast<unsigned>(identity.value >> 16));
    err << "gma950clock: the device at PCI 00:02.0 is " << vendorAndDevice
        << ", not an Intel(R) GMA 950; nothing was changed\n";
    return false;
  }

  // Only a value that was read is reported, or ever written back.
  const ReadResult before = readClockRegister(ports);
  if (!before.read) {
    err << "gma950clock: cannot read the clock register: " << before.reason << "; nothing was changed\n";
    return false;
  }
  out << hexDigits(before.value ^ kReportMask) << '\n';
  bool changed = false;
  const std::string failure = writeSetting(ports, setting.registerValue, before.value, changed);
  if (!failure.empty()) err << "gma950clock: cannot write the clock register: " << failure << '\n';
  if (!changed) return false;
  // What the register holds now, whether the setting or the value written back.
  const ReadResult after = readClockRegister(ports);
  if (!after.read) {
    err << "gma950clock: cannot read the clock register back: " << after.reason << '\n';
    return false;
  }
  out << hexDigits(after.value ^ kReportMask) << (failure.empty() ? "\n\n" : "\n");
  if (!failure.empty()) return false;

  out << "Done - GMA 950 should now be running at a speed of " << std::to_string(setting.megahertz)
      << " MHz\n";
  return true;
}

}  // namespace gma950clock
