// SPDX-License-Identifier: GPL-2.0-or-later
// What the power profile follower does as the desktop's profile services come, go and switch.
// It is a resident process of an old machine: it keeps its text in place, in buffers of a bounded
// size, and needs nothing of the C++ runtime library, whose pages no other process of a small
// system may share with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "policy/bounded_text.h"
#include "policy/profile.h"

namespace gma950clock {

// The two bus names of the profile services. power-profiles-daemon has owned the first since its
// beginning (Debian 12's 0.12 owns no other); it, tlp-pd and tuned-ppd own the second since 0.20.
// Each name is also the interface, served at its own object path.
enum class ProfileService { kHadess, kUPower };
constexpr std::array<ProfileService, 2> kProfileServices = {ProfileService::kHadess,
                                                             ProfileService::kUPower};

struct ProfileServiceName {
  const char* busName;  // the interface too
  const char* objectPath;
};
constexpr ProfileServiceName kProfileServiceNames[] = {
    {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"},
    {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
};
constexpr const ProfileServiceName& getProfileServiceName(ProfileService service) {
  return kProfileServiceNames[static_cast<std::size_t>(service)];
}

// A D-Bus name is at most 255 bytes long.
using BusName = BoundedText<255>;

// What a service answered about its active profile: the profile's name, or, where it answered
// nothing usable, what it answered instead.
struct ProfileAnswer {
  std::optional<std::string_view> profile;
  std::string_view nonsense;
};

// Follows the service that owns the newer name where one does, else the older: reads its profile
// when it appears (tlp-pd sends changes only of what a client has read), then takes its changes
// from the owner alone. Any client may send a signal that looks like the service's, but none can
// send it as the owner: the bus stamps each message with its sender's unique name. So the owners
// it is told of must be the bus's own word, the driver's NameOwnerChanged or its answer to
// GetNameOwner, which no client can forge either. Each
// profile it follows is recorded and applied once; a service that leaves, answers nonsense or
// names a profile of its own has the record dropped, so that the power source alone chooses, as
// without a profile service, and writes nothing. Each such fault is logged once, until a profile
// is followed again.
//
// EFFECTS is what it asks of the world, the bus, the reader's record, the reader and the log:
//   readActiveProfile(ProfileService, std::string_view owner)  asks the service at its owner,
//       where a service that has just gone is never started anew; the answer comes back through
//       onActiveProfile
//   recordProfile(const char* profile)  notes the profile for the reader, or none (nullptr)
//   applySpeed()                        has the reader apply the speed, as every caller does
//   log(const char* line)
template <typename Effects>
class ProfileFollower {
 public:
  explicit ProfileFollower(Effects& effects) : effects_(effects) {}

  // The owner of SERVICE's name changed, as the bus driver says: a unique bus name, or empty for
  // none.
  void onOwner(ProfileService service, std::string_view owner) {
    owners_[index(service)].assign(owner);
    follow();
  }

  // SERVICE's name answered, or announced a change to all; SENDER is the unique name the bus
  // stamped the message with.
  void onActiveProfile(ProfileService service, std::string_view sender, const ProfileAnswer& answer) {
    if (!isFollowed(service, sender)) return;
    char why[320];
    Printable shown;
    if (!answer.profile) {
      std::snprintf(why, sizeof why, "the power profile service answered nonsense (%s)%s",
                    shown.of(answer.nonsense), kSourceChooses);
      forgetProfile(why);
      return;
    }
    const char* profile = findKnownProfile(*answer.profile);
    if (profile == nullptr) {
      std::snprintf(why, sizeof why,
                    "the power profile service names the profile '%s', none of power-saver, "
                    "balanced and performance%s",
                    shown.of(*answer.profile), kSourceChooses);
      forgetProfile(why);
      return;
    }
    lastLogged_.assign({});
    if (recorded_ == profile) return;
    recorded_ = profile;
    effects_.recordProfile(recorded_);
    effects_.applySpeed();
  }

  // The service announced that its profile changed without saying to what.
  void onActiveProfileInvalidated(ProfileService service, std::string_view sender) {
    if (isFollowed(service, sender)) effects_.readActiveProfile(service, sender);
  }

  // The system bus went away; once it is back, the owners are told anew.
  void onBusLost() {
    for (BusName& owner : owners_) owner.assign({});
    followed_.reset();
    followedOwner_.assign({});
    char why[160];
    std::snprintf(why, sizeof why, "the system bus went away%s until it is back", kSourceChooses);
    forgetProfile(why);
  }

 private:
  static constexpr const char* kSourceChooses = ": the power source alone chooses the clock";

  static std::size_t index(ProfileService service) { return static_cast<std::size_t>(service); }

  // A text from the bus, fit for one line of the log: printable ASCII, and not too long.
  class Printable {
   public:
    const char* of(std::string_view text) {
      constexpr std::size_t kLongest = 64;
      std::size_t length = 0;
      for (; length < text.size() && length < kLongest; ++length) {
        text_[length] = text[length] >= ' ' && text[length] <= '~' ? text[length] : '?';
      }
      std::strcpy(text_ + length, text.size() > kLongest ? "..." : "");
      return text_;
    }

   private:
    char text_[64 + sizeof "..."];
  };

  std::optional<ProfileService> followedService() const {
    if (!owners_[index(ProfileService::kUPower)].empty()) return ProfileService::kUPower;
    if (!owners_[index(ProfileService::kHadess)].empty()) return ProfileService::kHadess;
    return std::nullopt;
  }

  bool isFollowed(ProfileService service, std::string_view sender) const {
    return service == followed_ && sender == followedOwner_.view();
  }

  // The service and owner followed change: a service started anew is read anew.
  void follow() {
    const std::optional<ProfileService> service = followedService();
    const std::string_view owner = service ? owners_[index(*service)].view() : std::string_view();
    if (service == followed_ && owner == followedOwner_.view()) return;
    const bool followedOne = followed_.has_value();
    followed_ = service;
    followedOwner_.assign(owner);
    if (service) {
      effects_.readActiveProfile(*service, followedOwner_.view());
    } else if (followedOne) {
      char why[160];
      std::snprintf(why, sizeof why, "the power profile service left the system bus%s", kSourceChooses);
      forgetProfile(why);
    }
  }

  // Nothing is written for it: the record goes, and the next change of source applies the
  // source's speed, as it would without a profile service.
  void forgetProfile(const char* why) {
    if (lastLogged_.view() != why) effects_.log(why);
    lastLogged_.assign(why);
    if (recorded_ == nullptr) return;
    recorded_ = nullptr;
    effects_.recordProfile(recorded_);
  }

  Effects& effects_;
  std::array<BusName, kProfileServices.size()> owners_;
  std::optional<ProfileService> followed_;
  BusName followedOwner_;
  const char* recorded_ = nullptr;
  BoundedText<319> lastLogged_;
};

}  // namespace gma950clock
