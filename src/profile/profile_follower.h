// SPDX-License-Identifier: GPL-2.0-or-later
// What the power profile follower does as the desktop's profile services come, go and switch.
#pragma once

#include <array>
#include <optional>
#include <string>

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
const ProfileServiceName& getProfileServiceName(ProfileService service);

// The profiles that have a speed of their own in the speed file: power-saver and performance; and
// balanced, in which the power source chooses.
bool isKnownProfile(const std::string& profile);

// What a service answered about its active profile: the profile's name, or, where it answered
// nothing usable, what it answered instead.
struct ProfileAnswer {
  std::optional<std::string> profile;
  std::string nonsense;
};

// What the follower asks of the world: the bus, the record the speed file's reader reads, the
// reader, and the system log.
class FollowerEffects {
 public:
  virtual ~FollowerEffects() = default;
  // Asks SERVICE, at the unique name OWNER, for its active profile; the answer comes back through
  // onActiveProfile. Asked at the owner, a service that has just gone is never started anew.
  virtual void readActiveProfile(ProfileService service, const std::string& owner) = 0;
  // Notes the active profile for the reader, or that none is followed (nullopt).
  virtual void recordProfile(const std::optional<std::string>& profile) = 0;
  // Has the reader apply the speed for the profile and the source, as every caller does.
  virtual void applySpeed() = 0;
  virtual void log(const std::string& line) = 0;
};

// Follows the service that owns the newer name where one does, else the older: reads its profile
// when it appears (tlp-pd sends changes only of what a client has read), then takes its changes.
// Each profile it follows is recorded and applied once; a service that leaves, answers nonsense
// or names a profile of its own has the record dropped, so that the power source alone chooses,
// as without a profile service, and writes nothing. Each such fault is logged once, until a
// profile is followed again.
class ProfileFollower {
 public:
  explicit ProfileFollower(FollowerEffects& effects) : effects_(effects) {}

  // The owner of SERVICE's name changed: a unique bus name, or empty for none.
  void onOwner(ProfileService service, const std::string& owner);
  // SERVICE's name answered, or announced a change; SENDER is the unique name it came from, since
  // any client may send a signal that looks like the service's.
  void onActiveProfile(ProfileService service, const std::string& sender, const ProfileAnswer& answer);
  // The service announced that its profile changed without saying to what.
  void onActiveProfileInvalidated(ProfileService service, const std::string& sender);
  // The system bus went away; once it is back, the owners are told anew.
  void onBusLost();

 private:
  std::optional<ProfileService> followedService() const;
  bool isFollowed(ProfileService service, const std::string& sender) const;
  void follow();
  void forgetProfile(const std::string& why);

  FollowerEffects& effects_;
  std::array<std::string, kProfileServices.size()> owners_;
  // The service and owner followed, so that a service started anew is read anew.
  std::optional<ProfileService> followed_;
  std::string followedOwner_;
  std::optional<std::string> recorded_;
  std::string lastLogged_;
};

}  // namespace gma950clock
