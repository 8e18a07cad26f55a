// SPDX-License-Identifier: GPL-2.0-or-later
// What the resident service hears on the system bus: the desktop's power profile, from the
// profile services (power-profiles-daemon, tlp-pd, tuned-ppd), and each wake, from logind or
// elogind (PrepareForSleep(false)). The service waits for the bus where it is not there yet, or
// goes and comes back, and goes on without it meanwhile.
#pragma once

#include GMA950CLOCK_SD_BUS_HEADER

#include "policy/bounded_text.h"
#include "daemon/profile_follower.h"

namespace gma950clock {

// What the bus tells the service.
struct BusEvents {
  void* context;
  // The profile followed now, or none (nullptr), to be noted.
  void (*profileChanged)(void* context, const char* profile);
  // The speed to be applied for the profile noted.
  void (*applySpeed)(void* context);
  // The machine woke up.
  void (*resumed)(void* context);
  void (*log)(void* context, const char* line);
};

class SystemBus;
using BusFollower = ProfileFollower<SystemBus>;

class SystemBus {
 public:
  explicit SystemBus(const BusEvents& events);
  ~SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  // What to poll for, and for how long at most (-1: no deadline): the bus, or, while there is
  // none, the folder its socket appears in.
  int fd() const;
  short events() const;
  int timeout() const;
  // Handles what came (or the deadline), connecting where the bus may be there now. Returns true
  // where it did anything, which may have mapped pages the service gives back once it idles.
  bool process();
  // Handles what comes until every question asked so far is answered, or for MILLISECONDS at most:
  // at its start, the service learns who owns each name and the profile before it applies a speed.
  void awaitAnswers(int milliseconds);

  // The profile follower's effects.
  void readActiveProfile(ProfileService service, std::string_view owner);
  void recordProfile(const char* profile) { events_.profileChanged(events_.context, profile); }
  void applySpeed() { events_.applySpeed(events_.context); }
  void log(const char* line) { events_.log(events_.context, line); }

  // For the callbacks.
  BusFollower& follower() { return follower_; }
  void onLogindOwner(std::string_view owner) { logind_.assign(owner); }
  bool isLogind(std::string_view sender) const { return !logind_.empty() && sender == logind_.view(); }
  void onResume() { events_.resumed(events_.context); }
  void onReply() {
    if (unanswered_ > 0) --unanswered_;
  }

 private:
  bool connect();
  void disconnect();
  void watchSocket();

  BusEvents events_;
  BusFollower follower_;
  sd_bus* bus_ = nullptr;
  BusName logind_;
  BoundedText<255> socket_;
  // The questions asked that are not answered yet.
  int unanswered_ = 0;
  // While there is no bus: the watch of its socket's folder, the tries soon after a refusal, and
  // the last cause logged.
  int watch_ = -1;
  int quickTries_ = 0;
  long long retryAt_ = -1;
  BoundedText<600> failureLogged_;
};

}  // namespace gma950clock
