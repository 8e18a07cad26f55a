// SPDX-License-Identifier: GPL-2.0-or-later
// Tells the resident service's lock from a stale one by trying it, and wakes the service.
#include "policy/resident_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "policy/bounded_text.h"

namespace gma950clock {
namespace {

// The lock's descriptor where the service holds the lock, or -1: a lock left by a service that
// ended is no longer held by anyone, whatever it says.
int openHeldLock(const char* folder) {
  BoundedText<300> path;
  path.appendf("%s/lock", folder);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool isResidentServiceRunning(const char* folder) {
  const int lock = openHeldLock(folder);
  if (lock < 0) return false;
  close(lock);
  return true;
}

bool wakeResidentService(const char* folder) {
  const int lock = openHeldLock(folder);
  if (lock < 0) return false;
  char text[24] = {};
  const ssize_t length = pread(lock, text, sizeof text - 1, 0);
  close(lock);
  const long pid = length > 0 ? std::strtol(text, nullptr, 10) : 0;
  return pid > 1 && kill(static_cast<pid_t>(pid), SIGUSR1) == 0;
}

}  // namespace gma950clock
