// SPDX-License-Identifier: GPL-2.0-or-later
// The resident service's writer: a process of its own that alone holds the descriptor of the
// kernel's configuration file of 00:02.0, takes nothing but a setting's index (or a request to
// read), and can write nothing but register 0xF0: the kernel refuses it any other write. The
// service, which reads what the bus, udev and the files say, never holds the descriptor, which
// it could otherwise hand to another process over the bus.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "clock/clock_writes.h"

namespace gma950clock {

// What the writer answers.
struct WriterAnswer {
  std::int32_t error;          // an errno, or 0
  std::uint32_t identity;      // vendor and device of 00:02.0
  std::uint32_t before;        // register 0xF0 before the writes, or as read
  std::uint32_t after;         // register 0xF0 after the writes
  std::uint8_t read;           // 1 where the identity and the register could be read
  std::uint8_t failure;        // a WriteFailure, for a write
  std::uint8_t padding[2];
};

class RegisterWriter {
 public:
  // Starts the writer with CONFIG, the configuration file opened for reading and writing by
  // whoever may see all of it, which it keeps and the caller closes. False where it cannot start.
  bool start(int config);
  // Register 0xF0 and the identity as they are now.
  bool read(WriterAnswer& answer);
  // The setting at INDEX of the table, written as every writer writes it; ANSWER says how it went.
  bool write(unsigned index, WriterAnswer& answer);
  pid_t pid() const { return pid_; }

 private:
  bool ask(char request, WriterAnswer& answer);

  int requests_ = -1;
  int answers_ = -1;
  pid_t pid_ = -1;
};

// The filter the writer installs on itself: every system call but reading its requests, answering,
// reading the configuration file CONFIG at 0x00 and 0xF0, writing 4 bytes at 0xF0 of it, holding
// signals and ending fails with EPERM. Returns false where the kernel took no filter.
bool installRegisterFilter(int config, int requests, int answers);

}  // namespace gma950clock
