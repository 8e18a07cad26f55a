// SPDX-License-Identifier: GPL-2.0-or-later
// Writes lines to the system log's socket, as syslog(3) formats them, or to the kernel's log.
#include "policy/system_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "policy/bounded_text.h"

namespace gma950clock {
namespace {

using Entry = BoundedText<8192>;

// Calls SEND with each line of TEXT but the empty ones, until it returns false; returns what is
// left from the line it failed on.
template <typename Send>
std::string_view forEachLine(std::string_view text, Send send) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = head(text, end);
    if (!line.empty() && !send(line)) return text;
    text = end == std::string_view::npos ? std::string_view() : tail(text, end + 1);
  }
  return text;
}

bool isSocket(const char* path) {
  struct stat file {};
  return stat(path, &file) == 0 && S_ISSOCK(file.st_mode);
}

// User-level notices, stamped as syslog(3) stamps them; returns what could not be sent.
std::string_view toSystemLog(const char* socketPath, std::string_view text) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (std::strlen(socketPath) >= sizeof address.sun_path) return text;
  std::strcpy(address.sun_path, socketPath);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return text;
  const std::string_view left = forEachLine(text, [&](std::string_view line) {
    const std::time_t now = std::time(nullptr);
    std::tm local = {};
    char stamp[32] = "";
    if (localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%h %e %T", &local);
    Entry entry;
    entry.appendf("<13>%s gma950clock: %.*s", stamp, static_cast<int>(line.size()), line.data());
    ssize_t sent;
    while ((sent = sendto(fd, entry.c_str(), entry.view().size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), sizeof address)) < 0 &&
           errno == EINTR) {
    }
    return sent >= 0;
  });
  close(fd);
  return left;
}

// A record a line, each through an open of its own: the kernel drops what one open writes beyond
// ten lines in five seconds. Where even that cannot be written, standard error has it.
void toKernelLog(const char* kmsg, std::string_view text) {
  forEachLine(text, [&](std::string_view line) {
    Entry entry;
    entry.appendf("<5>gma950clock: %.*s\n", static_cast<int>(line.size()), line.data());
    const int fd = open(kmsg, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    const bool written = fd >= 0 && write(fd, entry.c_str(), entry.view().size()) ==
                                        static_cast<ssize_t>(entry.view().size());
    if (fd >= 0) close(fd);
    if (!written) {
      // What the kernel's log takes is this, but for the priority in front.
      const std::string_view plain = tail(entry.view(), 3);
      if (write(STDERR_FILENO, plain.data(), plain.size()) < 0) return false;
    }
    return true;
  });
}

void toEitherLog(const LogPaths& paths, std::string_view text) {
  toKernelLog(paths.kmsg, isSocket(paths.socket) ? toSystemLog(paths.socket, text) : text);
}

}  // namespace

void writeToLog(const LogPaths& paths, std::string_view text, int held) {
  if (isSocket(paths.socket) || paths.waitSeconds <= 0) {
    toEitherLog(paths, text);
    return;
  }
  // Ignored from before the fork on: run from a pseudo-terminal (sudo zzz, ssh -t host
  // /etc/init.d/gma950clock restart), the terminal's hang-up when the caller ends reaches its
  // whole process group, which the waiting child stays in.
  signal(SIGHUP, SIG_IGN);
  const pid_t child = fork();
  if (child < 0) {
    toKernelLog(paths.kmsg, text);
    return;
  }
  if (child > 0) return;
  if (held >= 0) close(held);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, stream);
  for (int waited = 0; waited < paths.waitSeconds; ++waited) {
    sleep(1);
    if (isSocket(paths.socket)) {
      text = toSystemLog(paths.socket, text);
      if (text.empty()) _exit(0);
    }
  }
  toKernelLog(paths.kmsg, text);
  _exit(0);
}

}  // namespace gma950clock
