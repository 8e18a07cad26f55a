// SPDX-License-Identifier: GPL-2.0-or-later
// Writes lines to the system log's socket, as syslog(3) formats them, or to the kernel's log.
#include "policy/system_log.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "policy/bounded_text.h"

extern char** environ;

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

// logger from PATH, which the shell reader ran, each line but the empty ones on its standard
// input; returns what could not be logged.
std::string_view toSystemLog(const char*, std::string_view text) {
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) return text;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const char* const arguments[] = {"logger", "-t", "gma950clock", nullptr};
  pid_t child = 0;
  const int started = posix_spawnp(&child, "logger", &actions, nullptr, const_cast<char* const*>(arguments), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  // A logger that fails at once reads none of it.
  signal(SIGPIPE, SIG_IGN);
  forEachLine(text, [&](std::string_view line) {
    return write(input[1], line.data(), line.size()) >= 0 && write(input[1], "\n", 1) == 1;
  });
  close(input[1]);
  int status = 1;
  if (started == 0) waitpid(child, &status, 0);
  return started == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::string_view() : text;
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
