// SPDX-License-Identifier: GPL-2.0-or-later
// The writer process, its seccomp filter, and how the service asks it.
#include "daemon/register_writer.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "clock/gma950.h"

namespace gma950clock {
namespace {

constexpr off_t kIdentityOffset = 0x00;
constexpr off_t kClockRegisterOffset = 0xF0;

// A classic BPF program for seccomp, written rule by rule: a system call, the arguments it must
// have, allowed; anything else fails with EPERM.
class Filter {
 public:
  // Allows system call NUMBER where each of its arguments named in ARGUMENTS (pairs of an index and
  // a value) equals the value, all 64 bits of it.
  template <std::size_t kChecks>
  void allow(std::uint32_t number, const std::uint32_t (&arguments)[kChecks][2]) {
    load(offsetof(seccomp_data, nr));
    // Past this rule where it is another call: the checks, two loads and two jumps each, the
    // allowing return and the refusing one.
    jumpUnlessEqual(number, static_cast<std::uint8_t>(4 * kChecks + 2));
    for (std::size_t check = 0; check < kChecks; ++check) {
      const std::uint32_t at = offsetof(seccomp_data, args) + 8 * arguments[check][0];
      const std::uint8_t toRefusal = static_cast<std::uint8_t>(4 * (kChecks - check) - 1);
      load(at);
      jumpUnlessEqual(arguments[check][1], toRefusal);
      load(at + 4);  // the high half: x86's little-endian 64-bit argument
      jumpUnlessEqual(0, static_cast<std::uint8_t>(toRefusal - 2));
    }
    give(SECCOMP_RET_ALLOW);
    give(SECCOMP_RET_ERRNO | EPERM);
  }
  void allow(std::uint32_t number) {
    load(offsetof(seccomp_data, nr));
    jumpUnlessEqual(number, 1);
    give(SECCOMP_RET_ALLOW);
  }
  void load(std::uint32_t offset) { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void jumpUnlessEqual(std::uint32_t value, std::uint8_t skip) {
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip));
  }
  // The loaded value must be VALUE, or the call fails.
  void refuseUnlessEqual(std::uint32_t value) {
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 1, 0));
    give(SECCOMP_RET_ERRNO | EPERM);
  }
  // The loaded value must be below VALUE, or the call fails.
  void refuseUnlessBelow(std::uint32_t value) {
    add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, 0, 1));
    give(SECCOMP_RET_ERRNO | EPERM);
  }
  void give(std::uint32_t verdict) { add(BPF_STMT(BPF_RET | BPF_K, verdict)); }
  bool install() {
    sock_fprog program = {static_cast<unsigned short>(length_), code_};
    return !overflowed_ && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
  }

 private:
  void add(sock_filter instruction) {
    if (length_ == sizeof code_ / sizeof code_[0]) {
      overflowed_ = true;
      return;
    }
    code_[length_++] = instruction;
  }

  sock_filter code_[96] = {};
  std::size_t length_ = 0;
  bool overflowed_ = false;
};

// 4 bytes of the configuration file at OFFSET.
bool readRegister(int config, off_t offset, std::uint32_t& value, std::int32_t& error) {
  unsigned char bytes[4] = {};
  ssize_t length;
  while ((length = pread(config, bytes, sizeof bytes, offset)) < 0 && errno == EINTR) {
  }
  value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  if (length == sizeof bytes) return true;
  error = length < 0 ? errno : EIO;
  return false;
}

bool writeRegister(int config, std::uint32_t value, std::int32_t& error) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  ssize_t written;
  while ((written = pwrite(config, bytes, sizeof bytes, kClockRegisterOffset)) < 0 && errno == EINTR) {
  }
  if (written == sizeof bytes) return true;
  error = written < 0 ? errno : EIO;
  return false;
}

// What the writer does for one request: reads the identity and the register, and for a setting's
// index writes it where 00:02.0 is a GMA 950, as every writer writes it.
WriterAnswer answer(int config, char request) {
  WriterAnswer answer = {};
  answer.read = readRegister(config, kIdentityOffset, answer.identity, answer.error) &&
                readRegister(config, kClockRegisterOffset, answer.before, answer.error);
  answer.after = answer.before;
  const unsigned index = static_cast<unsigned char>(request - '0');
  if (request == 'r' || !answer.read) return answer;
  if (index >= kClockSettings.size() || !isGma950(answer.identity)) {
    answer.error = EINVAL;
    answer.failure = static_cast<std::uint8_t>(WriteFailure::kIntermediate);
    return answer;
  }
  answer.failure = static_cast<std::uint8_t>(writeClockSetting(
      [&](std::uint32_t value) { return writeRegister(config, value, answer.error); },
      kClockSettings[index].registerValue, answer.before));
  std::int32_t ignored = 0;
  if (!readRegister(config, kClockRegisterOffset, answer.after, ignored)) answer.after = answer.before;
  return answer;
}

[[noreturn]] void serve(int config, int requests, int answers) {
  if (!installRegisterFilter(config, requests, answers)) _exit(1);
  char request;
  while (::read(requests, &request, 1) == 1) {
    const WriterAnswer given = answer(config, request);
    if (::write(answers, &given, sizeof given) != static_cast<ssize_t>(sizeof given)) break;
  }
  _exit(0);
}

}  // namespace

bool installRegisterFilter(int config, int requests, int answers) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
  constexpr std::uint32_t kArchitecture = AUDIT_ARCH_I386;
#else
  constexpr std::uint32_t kArchitecture = 0;  // no filter for another processor: no writer there
#endif
  Filter filter;
  // Another architecture's calls (i386's from an x86_64 process) have other numbers: none of them.
  filter.load(offsetof(seccomp_data, arch));
  filter.refuseUnlessEqual(kArchitecture);
#if defined(__x86_64__)
  // x32's calls are x86_64's with a bit of their own: none of them either.
  filter.load(offsetof(seccomp_data, nr));
  filter.refuseUnlessBelow(0x40000000u);
#endif
  const std::uint32_t reading[][2] = {{0, static_cast<std::uint32_t>(requests)}};
  const std::uint32_t answering[][2] = {{0, static_cast<std::uint32_t>(answers)}};
  const std::uint32_t readingConfig[][2] = {{0, static_cast<std::uint32_t>(config)}, {2, 4}};
#if defined(__i386__)
  // i386 hands pwrite64 its offset in two arguments, the low half first.
  const std::uint32_t writingClock[][2] = {{0, static_cast<std::uint32_t>(config)}, {2, 4}, {3, 0xF0}, {4, 0}};
#else
  const std::uint32_t writingClock[][2] = {{0, static_cast<std::uint32_t>(config)}, {2, 4}, {3, 0xF0}};
#endif
  filter.allow(SYS_read, reading);
  filter.allow(SYS_write, answering);
  filter.allow(SYS_pread64, readingConfig);
  filter.allow(SYS_pwrite64, writingClock);
  filter.allow(SYS_rt_sigprocmask);
  filter.allow(SYS_restart_syscall);
  filter.allow(SYS_exit_group);
  filter.allow(SYS_exit);
  filter.give(SECCOMP_RET_ERRNO | EPERM);
  return kArchitecture != 0 && filter.install();
}

bool RegisterWriter::start(int config) {
  int requests[2], answers[2];
  if (pipe2(requests, O_CLOEXEC) != 0) return false;
  if (pipe2(answers, O_CLOEXEC) != 0) {
    close(requests[0]);
    close(requests[1]);
    return false;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // Only the two ends it uses and the configuration file stay open in it.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != config && fd != requests[0] && fd != answers[1]) close(fd);
    }
    serve(config, requests[0], answers[1]);
  }
  close(requests[0]);
  close(answers[1]);
  requests_ = requests[1];
  answers_ = answers[0];
  return pid_ > 0;
}

bool RegisterWriter::ask(char request, WriterAnswer& answer) {
  if (::write(requests_, &request, 1) != 1) return false;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&answer);
  while (got < sizeof answer) {
    const ssize_t length = ::read(answers_, bytes + got, sizeof answer - got);
    if (length > 0) {
      got += static_cast<std::size_t>(length);
    } else if (length == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool RegisterWriter::read(WriterAnswer& answer) { return ask('r', answer); }

bool RegisterWriter::write(unsigned index, WriterAnswer& answer) {
  return ask(static_cast<char>('0' + index), answer);
}

}  // namespace gma950clock
