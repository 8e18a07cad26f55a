// SPDX-License-Identifier: GPL-2.0-or-later
// Drops the mappings of code pages that /proc/self/maps lists, and trims the heap.
#include "policy/idle_memory.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace gma950clock {

void giveBackIdleMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
  // A resident process of ours maps a few dozen areas: their list fits in a small buffer.
  char maps[16384];
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t length = 0;
  for (ssize_t got; length < sizeof maps && (got = read(fd, maps + length, sizeof maps - length)) != 0;) {
    if (got > 0) {
      length += static_cast<std::size_t>(got);
    } else if (errno != EINTR) {
      break;
    }
  }
  close(fd);
  std::string_view rest(maps, length);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // cut off: the rest waits for the next time
    char line[512];
    const std::size_t taken = end < sizeof line - 1 ? end : sizeof line - 1;
    std::memcpy(line, rest.data(), taken);
    line[taken] = '\0';
    rest.remove_prefix(end + 1);
    // START-END PERMISSIONS OFFSET DEVICE INODE PATH: code is r-xp, and lies in a file.
    std::uintmax_t start = 0, stop = 0;
    char permissions[5] = {};
    int pathAt = 0;
    if (std::sscanf(line, "%" SCNxMAX "-%" SCNxMAX " %4s %*s %*s %*s %n", &start, &stop, permissions, &pathAt) != 3 ||
        std::string_view(permissions) != "r-xp" || line[pathAt] != '/') {
      continue;
    }
    madvise(reinterpret_cast<void*>(start), static_cast<std::size_t>(stop - start), MADV_DONTNEED);
  }
}

}  // namespace gma950clock
