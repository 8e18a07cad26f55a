// SPDX-License-Identifier: GPL-2.0-or-later
// Register 0xF0 of the GMA 950 as the kernel's configuration file of 00:02.0 shows it: read, never
// written, by the programs that decide whether the clock needs setting. Nothing here needs the
// C++ runtime library.
#pragma once

#include <cstdint>

namespace gma950clock {

// The kernel's configuration file of 00:02.0, where the kernel lists PCI functions in sysfs.
inline constexpr const char* kGma950ConfigFile = "/sys/bus/pci/devices/0000:00:02.0/config";

struct ClockRegister {
  enum class State {
    kRead,        // value holds register 0xF0
    kNoDevice,    // the kernel lists no PCI device 00:02.0
    kNotGma950,   // identity names the device there, which is none
    kHeaderOnly,  // the kernel shows the caller its first 64 bytes only (no CAP_SYS_ADMIN)
    kUnreadable,  // error says why (an errno), or the file is shorter than a register
  };
  State state;
  std::uint32_t identity;  // vendor in the low half, device in the high, as the register holds them
  std::uint32_t value;
  int error;
};

// Reads the identity and register 0xF0 through FD, a configuration file opened by whoever had
// the right to see all of it.
ClockRegister readClockRegister(int fd);
// The same through the file at PATH, opened for the while.
ClockRegister readClockRegister(const char* path);

}  // namespace gma950clock
