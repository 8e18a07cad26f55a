// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer's target: any bytes as a speed file and as the profile record, which root's programs
// read at every event. Whatever they hold, the parsers end, stay in their buffers and say either
// what they found or one line of why not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "policy/profile.h"
#include "policy/speed_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  gma950clock::Speeds speeds;
  gma950clock::Problem problem;
  if (gma950clock::parseSpeedFile(text, "/etc/default/gma950clock", speeds, problem)) {
    for (unsigned speed : speeds.of) {
      if (speed != 0 && speed != 400 && speed != 250 && speed != 200) std::abort();
    }
  } else if (problem.empty() || problem.view().find('\n') != std::string_view::npos) {
    std::abort();
  }
  gma950clock::ProfileName profile;
  problem.clear();
  if (!gma950clock::parseProfileRecord(text, "/run/gma950clock-profile/active-profile", profile, problem) &&
      problem.empty()) {
    std::abort();
  }
  return 0;
}
