// SPDX-License-Identifier: GPL-2.0-or-later
// Reads the speed file as a shell reads the assignments of a sourced file, without running it: it
// is root's, and whatever a shell would do with it beyond an assignment is refused.
#include "policy/speed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock/gma950.h"

namespace gma950clock {
namespace {

// What the shell's [[:space:]] matches in the C locale.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view withoutLeadingBlanks(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && isBlank(text[start])) ++start;
  return tail(text, start);
}

// The line without its leading blanks and an `export` before the assignment.
std::string_view getAssignment(std::string_view line) {
  std::string_view assignment = withoutLeadingBlanks(line);
  constexpr std::string_view kExport = "export";
  if (startsWith(assignment, kExport) && assignment.size() > kExport.size() && isBlank(assignment[kExport.size()])) {
    assignment = withoutLeadingBlanks(tail(assignment, kExport.size()));
  }
  return assignment;
}

// Whether ASSIGNMENT assigns NAME as far as the shell's patterns NAME=* and NAME[[:space:]]*=*
// tell: the latter catches "NAME = 400", to be refused rather than passed over.
bool assigns(std::string_view assignment, std::string_view name) {
  if (!startsWith(assignment, name) || assignment.size() == name.size()) return false;
  const char next = assignment[name.size()];
  return next == '=' || (isBlank(next) && tail(assignment, name.size() + 1).find('=') != std::string_view::npos);
}

unsigned findSpeed(std::string_view argument) {
  for (const ClockSetting& setting : kClockSettings) {
    if (argument == setting.argument) return setting.megahertz;
  }
  return 0;
}

// The speed LINE assigns to NAME (0 for an empty value), or false where the line cannot be used.
bool getSpeed(std::string_view line, std::string_view name, unsigned& speed) {
  const std::string_view rest = tail(getAssignment(line), name.size());
  const bool assigned = startsWith(rest, "=");
  std::string_view value = tail(rest, assigned ? 1 : 0);
  std::size_t end = 0;
  while (end < value.size() && !isBlank(value[end])) ++end;
  value = head(value, end);
  const std::string_view comment = withoutLeadingBlanks(tail(rest, (assigned ? 1 : 0) + value.size()));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = slice(value, 1, value.size() - 2);
  }
  speed = findSpeed(value);
  return assigned && (comment.empty() || comment.front() == '#') && (value.empty() || speed != 0);
}

// Why TEXT is no speed file, where it is none: the first line too long or holding what no text
// holds; true where each line may be read.
bool isText(std::string_view text, const char* path, Problem& problem) {
  std::size_t number = 1;
  for (std::size_t start = 0; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > kLongestSpeedFileLine) {
      problem.assign(path);
      problem.appendf(": cannot use it: line %zu is longer than %zu bytes", number, kLongestSpeedFileLine);
      return false;
    }
    for (std::size_t at = start; at < end; ++at) {
      const unsigned char byte = static_cast<unsigned char>(text[at]);
      if ((byte < 0x20 && !isBlank(static_cast<char>(byte))) || byte == 0x7F) {
        problem.assign(path);
        problem.appendf(": cannot use it: line %zu holds the byte 0x%02x, which no text holds", number, byte);
        return false;
      }
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

const char* getSpeedsText() {
  static BoundedText<64> text;
  if (text.empty()) {
    for (std::size_t index = 0; index < kClockSettings.size(); ++index) {
      if (index > 0) text.append(index + 1 == kClockSettings.size() ? " or " : ", ");
      text.append(kClockSettings[index].argument);
    }
  }
  return text.c_str();
}

bool parseSpeedFile(std::string_view text, const char* path, Speeds& speeds, Problem& problem) {
  speeds = {};
  if (text.size() > kLargestSpeedFile) {
    problem.assign(path);
    problem.appendf(": cannot use it: it holds more than %zu bytes, which no speed file does", kLargestSpeedFile);
    return false;
  }
  if (!isText(text, path, problem)) return false;
  // The last line of each variable's.
  std::array<std::string_view, kSpeedVariableCount> lines{};
  std::array<bool, kSpeedVariableCount> found{};
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = slice(text, start, end - start);
    const std::string_view assignment = getAssignment(line);
    for (std::size_t variable = 0; variable < kSpeedVariableCount; ++variable) {
      if (assigns(assignment, kSpeedVariableNames[variable])) {
        lines[variable] = line;
        found[variable] = true;
        break;
      }
    }
    start = end + 1;
  }
  for (std::size_t variable = 0; variable < kSpeedVariableCount; ++variable) {
    if (found[variable] && !getSpeed(lines[variable], kSpeedVariableNames[variable], speeds.of[variable])) {
      problem.assign(path);
      problem.appendf(": cannot use '%.*s'; %s must be %s", static_cast<int>(lines[variable].size()),
                      lines[variable].data(), kSpeedVariableNames[variable], getSpeedsText());
      speeds = {};
      return false;
    }
  }
  return true;
}

bool readSpeedFile(const char* path, Speeds& speeds, Problem& problem) {
  speeds = {};
  // Without blocking: a FIFO would keep its reader waiting for a writer.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) return true;
  struct stat file {};
  const char* refusal = nullptr;
  if (fd < 0 || fstat(fd, &file) != 0) {
    refusal = std::strerror(errno);
  } else if (S_ISDIR(file.st_mode)) {
    refusal = std::strerror(EISDIR);
  } else if (!S_ISREG(file.st_mode)) {
    refusal = "it is no regular file";
  }
  static char text[kLargestSpeedFile + 1];
  std::size_t length = 0;
  while (refusal == nullptr && length < sizeof text) {
    const ssize_t got = read(fd, text + length, sizeof text - length);
    if (got == 0) break;
    if (got > 0) {
      length += static_cast<std::size_t>(got);
    } else if (errno != EINTR) {
      refusal = std::strerror(errno);
    }
  }
  if (fd >= 0) close(fd);
  if (refusal != nullptr) {
    problem.assign(path);
    problem.appendf(": cannot read it: %s", refusal);
    return false;
  }
  return parseSpeedFile({text, length}, path, speeds, problem);
}

}  // namespace gma950clock
