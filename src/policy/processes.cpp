// SPDX-License-Identifier: GPL-2.0-or-later
// posix_spawn and a pipe: one process more, and no shell between.
#include "policy/processes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// The environment is passed to posix_spawnp so the child inherits it as it is.
extern char** environ;

namespace gma950clock {

int runProcess(const char* const* arguments, ProcessOutput* output) {
  int pipe[2] = {-1, -1};
  // Close-on-exec keeps the pipe out of other children. The dup2 onto 1 and 2 gives the child
  // copies without that flag.
  if (output != nullptr && pipe2(pipe, O_CLOEXEC) != 0) return 127;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t child = 0;
  const int started =
      posix_spawnp(&child, arguments[0], &actions, nullptr, const_cast<char* const*>(arguments), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    // The parent's write end must be closed, or the read loop would never see end of file. If the
    // spawn failed, no writer remains and the first read returns 0.
    close(pipe[1]);
    output->clear();
    char chunk[512];
    for (ssize_t got; (got = read(pipe[0], chunk, sizeof chunk)) != 0;) {
      if (got > 0) {
        // Anything beyond ProcessOutput's 4096 bytes is cut by append().
        output->append({chunk, static_cast<std::size_t>(got)});
      } else if (errno != EINTR) {
        break;
      }
    }
    close(pipe[0]);
  }
  // This is checked only after the pipe is drained and both ends are closed, so a failed start
  // leaks no descriptor.
  if (started != 0) return 127;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  // For example, a child ended by SIGTERM (15) returns 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace gma950clock
