// SPDX-License-Identifier: GPL-2.0-or-later
// The speed file (/etc/default/gma950clock, or OpenRC's /etc/conf.d/gma950clock): read as a shell
// would read it, never run, and refused with one line where it cannot be used.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "policy/bounded_text.h"

namespace gma950clock {

// The file's variables: one speed for every source, one for each source, one for each of the
// power profiles that have a speed of their own.
enum class SpeedVariable { kAny, kOnMains, kOnBattery, kOnSaver, kOnPerformance };
inline constexpr std::size_t kSpeedVariableCount = 5;
inline constexpr const char* kSpeedVariableNames[kSpeedVariableCount] = {
    "GMA950CLOCK_SPEED", "GMA950CLOCK_SPEED_ON_AC", "GMA950CLOCK_SPEED_ON_BAT", "GMA950CLOCK_SPEED_ON_SAV",
    "GMA950CLOCK_SPEED_ON_PRF"};
constexpr const char* getSpeedVariableName(SpeedVariable variable) {
  return kSpeedVariableNames[static_cast<std::size_t>(variable)];
}

// A line of the file, at most; a longer one is refused whole.
inline constexpr std::size_t kLongestSpeedFileLine = 4096;
// The file, at most.
inline constexpr std::size_t kLargestSpeedFile = 65536;

// Why a speed file, the power supplies or the profile noted cannot be used, for the log: the path
// and, where it is the fault, the line as it stands.
using Problem = BoundedText<kLongestSpeedFileLine + 512>;

// The speed each variable sets, in MHz; 0 where it sets none (no line, or an empty value).
struct Speeds {
  std::array<unsigned, kSpeedVariableCount> of{};

  unsigned get(SpeedVariable variable) const { return of[static_cast<std::size_t>(variable)]; }
  bool setsNone() const {
    for (unsigned speed : of) {
      if (speed != 0) return false;
    }
    return true;
  }
};

// The speeds, as "400, 250 or 200": what every variable must be.
const char* getSpeedsText();

// The speeds TEXT sets, the file at PATH; false, with PROBLEM saying why, where it cannot be used.
// The last assignment of each variable counts; `export`, blanks, quotes and a trailing comment
// are taken as a shell takes them; anything else a shell would run, or any other value, is
// refused. So is what no speed file is: a NUL byte or another control character, a line or a
// file too long.
bool parseSpeedFile(std::string_view text, const char* path, Speeds& speeds, Problem& problem);

// The same of the file at PATH. No file sets no speed; one that cannot be read, or is no regular
// file (a folder, a FIFO, whose reader would wait for ever), is refused.
bool readSpeedFile(const char* path, Speeds& speeds, Problem& problem);

}  // namespace gma950clock
