// SPDX-License-Identifier: GPL-2.0-or-later
// The record of what was chosen last, and the callers' turns.
#include "policy/chosen_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace gma950clock {

// A single read of at most the capacity is taken. A missing, unreadable or empty file gives an
// empty note.
Noted readNoted(const char* path) {
  Noted noted;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return noted;
  char text[Noted::kCapacity];
  ssize_t length;
  while ((length = read(fd, text, sizeof text)) < 0 && errno == EINTR) {
  }
  close(fd);
  if (length <= 0) return noted;
  const std::string_view whole(text, static_cast<std::size_t>(length));
  // With no newline, find() gives npos, and head() keeps the whole text.
  std::string_view line = head(whole, whole.find('\n'));
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  noted.assign(line);
  return noted;
}

bool noteChosen(const char* path, const Noted& what) {
  // An unchanged note is never rewritten and returns false.
  if (readNoted(path) == what.view()) return false;
  BoundedText<300> written;
  // The process id in the temporary name keeps concurrent writers from sharing one file.
  written.appendf("%s.%d", path, static_cast<int>(getpid()));
  const int fd = open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  bool complete = fd >= 0 && write(fd, what.c_str(), what.view().size()) == static_cast<ssize_t>(what.view().size()) &&
                  write(fd, "\n", 1) == 1;
  if (fd >= 0) complete = close(fd) == 0 && complete;
  // The record is only ever replaced by rename, so readers see the old note or the new one whole.
  // On any failure the temporary file is removed and the old record stays.
  if (!complete || rename(written.c_str(), path) != 0) unlink(written.c_str());
  return true;
}

Noted describeChosen(const Choice* choice, const Problem& problem) {
  Noted noted;
  if (choice == nullptr) {
    // A null choice means it could not be made; the note then carries PROBLEM's text.
    noted.appendf("unusable: %s", problem.c_str());
  } else if (choice->speed == 0) {
    noted.assign("none");
  } else {
    noted.appendf("%u", choice->speed);
  }
  return noted;
}

int takeTurn(const char* path) {
  // O_APPEND with O_CREAT creates the lock file if needed and never truncates it.
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // This blocks until the exclusive lock is free, retrying only when a signal interrupts the wait.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace gma950clock
