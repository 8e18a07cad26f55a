// SPDX-License-Identifier: GPL-2.0-or-later
// Reads register 0xF0 of 00:02.0 through the kernel's configuration file, which holds the
// configuration space byte for byte, little-endian.
#include "clock_register.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "gma950.h"

namespace gma950clock {
namespace {

constexpr off_t kIdentityOffset = 0x00;
constexpr off_t kClockRegisterOffset = 0xF0;

// The register at OFFSET into VALUE: 4 bytes, or fewer where the kernel shows no more, or -1.
ssize_t readRegister(int fd, off_t offset, std::uint32_t& value) {
  unsigned char bytes[4] = {};
  ssize_t length;
  while ((length = pread(fd, bytes, sizeof bytes, offset)) < 0 && errno == EINTR) {
  }
  value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return length;
}

}  // namespace

ClockRegister readClockRegister(int fd) {
  ClockRegister reading = {ClockRegister::State::kUnreadable, 0, 0, 0};
  const ssize_t identity = readRegister(fd, kIdentityOffset, reading.identity);
  if (identity != 4) {
    reading.error = identity < 0 ? errno : EIO;
    return reading;
  }
  if (!isGma950(reading.identity)) {
    reading.state = ClockRegister::State::kNotGma950;
    return reading;
  }
  const ssize_t value = readRegister(fd, kClockRegisterOffset, reading.value);
  if (value < 0) {
    reading.error = errno;
  } else if (value == 4) {
    reading.state = ClockRegister::State::kRead;
  } else {
    // Past the standard header the kernel shows nothing to a caller without CAP_SYS_ADMIN.
    reading.state = ClockRegister::State::kHeaderOnly;
  }
  return reading;
}

ClockRegister readClockRegister(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return {error == ENOENT ? ClockRegister::State::kNoDevice : ClockRegister::State::kUnreadable, 0, 0, error};
  }
  const ClockRegister reading = readClockRegister(fd);
  close(fd);
  return reading;
}

}  // namespace gma950clock
