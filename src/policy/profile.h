// SPDX-License-Identifier: GPL-2.0-or-later
// The desktop's power profile: the names that have a speed of their own in the speed file, and
// the record in which the resident service notes the active one for the speed file's reader.
#pragma once

#include <string_view>

#include "policy/bounded_text.h"
#include "policy/speed_file.h"

namespace gma950clock {

// Where the resident service notes the profile it follows; no file while none is followed.
inline constexpr const char* kProfileRecord = "/run/gma950clockd/active-profile";

// The profiles that have a speed of their own in the speed file, power-saver and performance, and
// balanced, in which the power source chooses: the profile's own name, or nothing for another.
inline const char* findKnownProfile(std::string_view profile) {
  for (const char* known : {"power-saver", "balanced", "performance"}) {
    if (profile == known) return known;
  }
  return nullptr;
}

// A profile's name as the record holds it: one that no service of ours knows is shown all the
// same, and leaves the choice to the source.
using ProfileName = BoundedText<64>;

// The profile the record at PATH notes: empty where there is none. False, with PROBLEM saying
// why, where it holds what is no profile's name.
bool readProfileRecord(const char* path, ProfileName& profile, Problem& problem);
// The same of the record's text.
bool parseProfileRecord(std::string_view text, const char* path, ProfileName& profile, Problem& problem);

// Notes PROFILE in the record at PATH, replaced whole, never found half written; removes the
// record for none (nullptr). False, with FAILURE saying why, where it cannot.
bool writeProfileRecord(const char* path, const char* profile, BoundedText<319>& failure);

}  // namespace gma950clock
