// SPDX-License-Identifier: GPL-2.0-or-later
// Reads the kernel's power supplies: their type, scope and whether they are online.
#include "policy/power_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace gma950clock {
namespace {

// The first word of the file NAME/FILE below the folder FOLDER, as `read -r` takes it; empty where
// there is none. Sets GONE where the supply NAME is no longer there.
BoundedText<32> readWord(int folder, const char* name, const char* file, bool& gone) {
  BoundedText<32> word;
  BoundedText<300> path;
  path.appendf("%s/%s", name, file);
  char text[33];
  ssize_t length = -1;
  int error = 0;
  const int fd = openat(folder, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
  } else {
    while ((length = read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    if (length < 0) error = errno;
    close(fd);
  }
  // The kernel answers ENODEV for the files of a supply that was taken away meanwhile; a file
  // missing from a supply that is still there is one it does not have (most have no scope).
  if (error != 0) gone = gone || error == ENODEV || faccessat(folder, name, F_OK, 0) != 0;
  if (length <= 0) return word;
  std::size_t start = 0, end = 0;
  while (start < static_cast<std::size_t>(length) && (text[start] == ' ' || text[start] == '\t')) ++start;
  for (end = start; end < static_cast<std::size_t>(length) && text[end] != '\n'; ++end) {
  }
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  word.assign({text + start, end - start});
  return word;
}

// One reading of the supplies; false where one went away meanwhile, named in GONE.
bool readOnce(const char* supplies, PowerSource& source, BoundedText<255>& gone) {
  source = PowerSource::kMains;
  DIR* folder = opendir(supplies);
  if (folder == nullptr) return true;
  bool onBattery = false, onMains = false, vanished = false;
  while (const dirent* entry = readdir(folder)) {
    const char* name = entry->d_name;
    if (name[0] == '.') continue;
    bool away = false;
    const BoundedText<32> type = readWord(dirfd(folder), name, "type", away);
    const BoundedText<32> scope = readWord(dirfd(folder), name, "scope", away);
    bool online = false;
    if (type == "Mains" || startsWith(type.view(), "USB")) {
      const BoundedText<32> state = readWord(dirfd(folder), name, "online", away);
      online = !state.empty() && state != "0";
    }
    if (away) {
      vanished = true;
      gone.assign(name);
      continue;
    }
    if (type.empty() || scope == "Device") continue;
    onMains = onMains || online;
    onBattery = onBattery || (type == "Battery" && !startsWith(name, "hidpp_battery"));
  }
  closedir(folder);
  if (vanished) return false;
  source = onMains || !onBattery ? PowerSource::kMains : PowerSource::kBattery;
  return true;
}

}  // namespace

bool readPowerSource(const char* supplies, PowerSource& source, Problem& problem) {
  BoundedText<255> gone;
  for (int tries = 0; tries < 3; ++tries) {
    if (readOnce(supplies, source, gone)) return true;
  }
  problem.assign(supplies);
  problem.appendf(": the power supply %s went away while it was read, three times: the power source is not known",
                  gone.c_str());
  return false;
}

}  // namespace gma950clock
