// SPDX-License-Identifier: GPL-2.0-or-later
// Reads and writes the record of the desktop's power profile in /run.
#include "policy/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace gma950clock {
namespace {

// The longest record that can hold a profile's name: anything longer is nonsense.
constexpr std::size_t kLongestRecord = 256;

// Any other byte, a blank inside the name included, makes the record unusable.
bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// The error is read from errno, so this must be called right after the failing call. It always
// returns false, so callers can return it directly.
bool fail(const char* path, BoundedText<319>& failure) {
  failure.assign("cannot note the power profile in ");
  failure.appendf("%s: %s", path, std::strerror(errno));
  return false;
}

}  // namespace

bool parseProfileRecord(std::string_view text, const char* path, ProfileName& profile, Problem& problem) {
  profile.clear();
  // Its first line, without the blanks around it, as `read -r` takes it.
  std::string_view line = head(text, text.find('\n'));
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  // The whole text is capped at 256 bytes and the line at 64, which is ProfileName's capacity, so
  // an accepted name is never cut.
  bool name = text.size() <= kLongestRecord && line.size() <= 64;
  for (char c : line) name = name && isNameCharacter(c);
  if (name) {
    profile.assign(line);
    return true;
  }
  BoundedText<64> shown;
  // At most 32 bytes are shown, each unprintable byte as '?', with "..." added when the line is
  // longer.
  for (std::size_t at = 0; at < line.size() && at < 32; ++at) {
    const char c = line[at];
    shown.append(c >= ' ' && c <= '~' ? std::string_view(&c, 1) : "?");
  }
  problem.assign(path);
  problem.appendf(": cannot use it: it notes no power profile but '%s%s'", shown.c_str(),
                  line.size() > 32 ? "..." : "");
  return false;
}

bool readProfileRecord(const char* path, ProfileName& profile, Problem& problem) {
  profile.clear();
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // A record that cannot be opened counts as no profile, not as an error.
  if (fd < 0) return true;
  // One byte beyond kLongestRecord is read, so a longer record fails the size check instead of
  // being parsed cut.
  char text[kLongestRecord + 1];
  ssize_t length;
  while ((length = read(fd, text, sizeof text)) < 0 && errno == EINTR) {
  }
  close(fd);
  return length <= 0 || parseProfileRecord({text, static_cast<std::size_t>(length)}, path, profile, problem);
}

bool writeProfileRecord(const char* path, const char* profile, BoundedText<319>& failure) {
  // Null removes the record; a record already absent counts as success.
  if (profile == nullptr) return unlink(path) == 0 || errno == ENOENT || fail(path, failure);
  // Without systemd nothing makes the folder, which lies in /run.
  const std::string_view whole = path;
  const std::size_t slash = whole.rfind('/');
  // A slash at position 0 means the file sits in the root, and no folder is made.
  if (slash != std::string_view::npos && slash > 0) {
    const BoundedText<255> folder(head(whole, slash));
    // Only the last folder of the path is created; one that already exists is fine.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return fail(path, failure);
  }
  BoundedText<264> written;
  written.appendf("%s.new", path);
  const int file = open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) return fail(path, failure);
  char line[72];
  const int length = std::snprintf(line, sizeof line, "%s\n", profile);
  const bool complete = write(file, line, static_cast<std::size_t>(length)) == length;
  // close() is checked before rename() so a failed flush is not published. fail() runs before
  // unlink() so the reported error is not the one unlink() sets.
  if (close(file) != 0 || !complete || rename(written.c_str(), path) != 0) {
    fail(path, failure);
    unlink(written.c_str());
    return false;
  }
  return true;
}

}  // namespace gma950clock
