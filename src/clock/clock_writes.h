// SPDX-License-Identifier: GPL-2.0-or-later
// The two writes that switch the GMA 950's core clock, shared by every program that writes it.
// Nothing here needs the C++ runtime library.
#pragma once

#include <signal.h>

#include <cstdint>
#include <initializer_list>

namespace gma950clock {

// The hardware expects this value in register 0xF0 before every final value.
inline constexpr std::uint32_t kIntermediateValue = 0x34646000u;

// Keeps ^C, a closed terminal, an init's stop and the like from ending the process between the two
// writes, which would leave the intermediate value in the register; they are delivered afterwards.
// SIGKILL cannot be held back: whoever starts anew after one finds the register holding no
// setting, and writes one.
class AsyncSignalBlock {
 public:
  AsyncSignalBlock() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGPIPE}) sigaddset(&blocked, signal);
    sigprocmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~AsyncSignalBlock() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  AsyncSignalBlock(const AsyncSignalBlock&) = delete;
  AsyncSignalBlock& operator=(const AsyncSignalBlock&) = delete;

 private:
  sigset_t previous_;
};

// Which of the writes failed: none, the intermediate value's (nothing was changed), the setting's
// (the value read before was written back), or that one too.
enum class WriteFailure { kNone, kIntermediate, kSetting, kRestore };

// The intermediate value, then VALUE, with signals held back, each through WRITE (bool(uint32_t):
// writes register 0xF0, false where refused). The register is never left with the intermediate
// value: where VALUE cannot follow it, BEFORE, the value read before, goes back.
template <typename Write>
WriteFailure writeClockSetting(Write write, std::uint32_t value, std::uint32_t before) {
  AsyncSignalBlock uninterruptible;
  if (!write(kIntermediateValue)) return WriteFailure::kIntermediate;
  if (write(value)) return WriteFailure::kNone;
  return write(before) ? WriteFailure::kSetting : WriteFailure::kRestore;
}

}  // namespace gma950clock
