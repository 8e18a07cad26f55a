// SPDX-License-Identifier: GPL-2.0-or-later
// The power profile follower's decisions: which service to follow, what to record and apply, and
// what to log once.
#include "profile_follower.h"

#include <cstddef>

namespace gma950clock {
namespace {

// Chooses which power profile service to follow, preferring the UPower name whenever it has an
// owner, and keeps the followed service with its unique owner. Owner changes go through follow(),
// which asks the effects to read that service's active profile. Answers and invalidations count
// only when they come from the followed service at that owner. A known profile is recorded and
// applied only when it differs from the record. Departures, bad answers and bus loss go through
// forgetProfile, which drops the record and logs each distinct reason once.
constexpr ProfileServiceName kServiceNames[] = {
    {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"},
    {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
};

// Relies on the enum's order, kHadess 0 and kUPower 1, matching kServiceNames.
std::size_t indexOf(ProfileService service) { return static_cast<std::size_t>(service); }

// A name from the bus, fit for one line of the log: printable ASCII, and not too long.
std::string printable(const std::string& text) {
  constexpr std::size_t kLongest = 64;
  std::string shown;
  // For example, "a\tb" shows as "a?b", and a 70-character name keeps its first 64 characters and
  // gains "...".
  for (char c : text.substr(0, kLongest)) shown += c >= ' ' && c <= '~' ? c : '?';
  return text.size() > kLongest ? shown + "..." : shown;
}

constexpr const char* kSourceChooses = ": the power source alone chooses the clock";

}  // namespace

const ProfileServiceName& getProfileServiceName(ProfileService service) {
  return kServiceNames[indexOf(service)];
}

bool isKnownProfile(const std::string& profile) {
  return profile == "power-saver" || profile == "balanced" || profile == "performance";
}

std::optional<ProfileService> ProfileFollower::followedService() const {
  // Checked first, so the newer name wins when both are owned.
  if (!owners_[indexOf(ProfileService::kUPower)].empty()) return ProfileService::kUPower;
  if (!owners_[indexOf(ProfileService::kHadess)].empty()) return ProfileService::kHadess;
  return std::nullopt;
}

void ProfileFollower::onOwner(ProfileService service, const std::string& owner) {
  owners_[indexOf(service)] = owner;
  follow();
}

void ProfileFollower::follow() {
  const std::optional<ProfileService> service = followedService();
  const std::string owner = service ? owners_[indexOf(*service)] : std::string();
  // A restarted service has a new unique owner, so it fails this test and is read anew.
  if (service == followed_ && owner == followedOwner_) return;
  const bool followedOne = followed_.has_value();
  followed_ = service;
  followedOwner_ = owner;
  if (service) {
    effects_.readActiveProfile(*service, owner);
  } else if (followedOne) {
    forgetProfile(std::string("the power profile service left the system bus") + kSourceChooses);
  }
}

bool ProfileFollower::isFollowed(ProfileService service, const std::string& sender) const {
  return service == followed_ && sender == followedOwner_;
}

void ProfileFollower::onActiveProfile(ProfileService service, const std::string& sender,
                                      const ProfileAnswer& answer) {
  if (!isFollowed(service, sender)) return;
  if (!answer.profile) {
    forgetProfile("the power profile service answered nonsense (" + answer.nonsense + ")" +
                  kSourceChooses);
    return;
  }
  const std::string& profile = *answer.profile;
  if (!isKnownProfile(profile)) {
    forgetProfile("the power profile service names the profile '" + printable(profile) +
                  "', none of power-saver, balanced and performance" + kSourceChooses);
    return;
  }
  // A later fault is logged again even if it repeats the last one.
  lastLogged_.clear();
  if (recorded_ == profile) return;
  recorded_ = profile;
  effects_.recordProfile(recorded_);
  effects_.applySpeed();
}

void ProfileFollower::onActiveProfileInvalidated(ProfileService service, const std::string& sender) {
  if (isFollowed(service, sender)) effects_.readActiveProfile(service, sender);
}

void ProfileFollower::onBusLost() {
  // Resetting followed_ makes the next onOwner read the service again, even under the same owner.
  for (std::string& owner : owners_) owner.clear();
  followed_.reset();
  followedOwner_.clear();
  forgetProfile(std::string("the system bus went away") + kSourceChooses + " until it is back");
}

// Nothing is written for it: the record goes, and the next change of source applies the source's
// speed, as it would without a profile service.
void ProfileFollower::forgetProfile(const std::string& why) {
  if (why != lastLogged_) effects_.log(why);
  lastLogged_ = why;
  // Nothing recorded means there is nothing to clear, so recordProfile is not called.
  if (!recorded_) return;
  recorded_.reset();
  effects_.recordProfile(recorded_);
}

}  // namespace gma950clock
