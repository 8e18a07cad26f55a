// SPDX-License-Identifier: GPL-2.0-or-later
// The power profile follower's decisions, against a fake that records what it asks of the world,
// in order: which service it reads, what it records and applies, and what it logs (once).
#include "daemon/profile_follower.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace gma950clock {
namespace {

// Gives the word each service has in the recorded calls; any service other than kHadess is written
// as "upower".
const char* nameOf(ProfileService service) { return service == ProfileService::kHadess ? "hadess" : "upower"; }

// Stands in for the follower's effects. Each call appends one line to calls, so a scenario checks
// the whole ordered sequence, repeats included, with a single comparison.
class RecordingEffects {
 public:
  void readActiveProfile(ProfileService service, std::string_view owner) {
    calls.push_back(std::string("read ") + nameOf(service) + " at " + std::string(owner));
  }
  // A null profile is recorded as "record none", which is how the scenarios see the follower
  // forget a profile.
  void recordProfile(const char* profile) { calls.push_back(std::string("record ") + (profile ? profile : "none")); }
  void applySpeed() { calls.push_back("apply"); }
  // Every logged line gets the "log " prefix, which is why the expected log texts below begin with
  // it.
  void log(const char* line) { calls.push_back(std::string("log ") + line); }

  std::vector<std::string> calls;
};

// One event from the bus: a name's new owner, an answer or announcement of a profile (from
// SENDER), nonsense instead, an invalidation, or the bus gone.
struct Event {
  // Each kind maps to exactly one follower entry point in the test body; kNonsense and kProfile
  // both go to onActiveProfile.
  enum Kind { kOwner, kProfile, kNonsense, kInvalidated, kBusLost } kind;
  ProfileService service;
  std::string text;  // the owner, or the profile
  // Defaults to the unique name the scenarios most often give as owner, so a profile event without
  // a sender comes from the current owner.
  std::string sender = ":1.7";
};

Event owner(ProfileService service, std::string unique) { return {Event::kOwner, service, std::move(unique)}; }
Event profile(ProfileService service, std::string name, std::string sender = ":1.7") {
  return {Event::kProfile, service, std::move(name), std::move(sender)};
}
// The text is the description the follower puts into its log line, as kNonsense shows.
Event nonsense(ProfileService service) { return {Event::kNonsense, service, "ActiveProfile of D-Bus type i"}; }
Event invalidated(ProfileService service) { return {Event::kInvalidated, service, ""}; }
// onBusLost takes no service, so the kHadess here only fills the field.
Event busLost() { return {Event::kBusLost, ProfileService::kHadess, ""}; }

constexpr ProfileService kHadess = ProfileService::kHadess;
constexpr ProfileService kUPower = ProfileService::kUPower;
// The expected log texts, written exactly as RecordingEffects::log stores them.
const std::string kLeft = "log the power profile service left the system bus: the power source alone chooses the clock";
const std::string kNonsense =
    "log the power profile service answered nonsense (ActiveProfile of D-Bus type i): the power source alone "
    "chooses the clock";
const std::string kBusGone = "log the system bus went away: the power source alone chooses the clock until it is back";

struct Scenario {
  const char* name;
  std::vector<Event> events;
  std::vector<std::string> calls;
};

// Makes gtest print only the scenario's name when it shows a parameter.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class FollowerScenarios : public ::testing::TestWithParam<Scenario> {};

// Creates a fresh follower for each scenario and replays the events in order. It then compares
// every call the follower made with the expected list; no call may be missing or extra.
TEST_P(FollowerScenarios, AsksTheWorldFor) {
  RecordingEffects effects;
  ProfileFollower<RecordingEffects> follower(effects);
  for (const Event& event : GetParam().events) {
    switch (event.kind) {
      case Event::kOwner: follower.onOwner(event.service, event.text); break;
      // The third argument has two parts. For a profile, the first part is a view of the name and
      // the second is empty. The view points into the event held by GetParam(), which outlives the
      // call.
      case Event::kProfile: follower.onActiveProfile(event.service, event.sender, {std::string_view(event.text), {}}); break;
      // For nonsense, the first part is empty and the second carries the description.
      case Event::kNonsense: follower.onActiveProfile(event.service, event.sender, {std::nullopt, event.text}); break;
      // The invalidation carries the event's sender. In AnotherClientsSignalIsIgnored it triggers
      // a fresh read from the owner, so "read hadess at :1.7" appears twice.
      case Event::kInvalidated: follower.onActiveProfileInvalidated(event.service, event.sender); break;
      case Event::kBusLost: follower.onBusLost(); break;
    }
  }
  EXPECT_EQ(effects.calls, GetParam().calls);
}

// The lambda names each test after Scenario::name, so the names must be unique and valid
// identifiers. The expectations spell out the rules. A repeated profile is recorded and applied
// only once. A later owner of the other service replaces the followed one, and answers from the
// old one are dropped. A departure, nonsense, a foreign profile name or a lost bus each log one
// line and record none. After a departure the log line stays silent until a profile comes again. A
// control byte in a profile name appears as '?' in the log.
INSTANTIATE_TEST_SUITE_P(
    ProfileFollower, FollowerScenarios,
    ::testing::Values(
        Scenario{"NoServiceNothing", {owner(kHadess, ""), owner(kUPower, "")}, {}},
        Scenario{"ReadsWhenItAppearsThenRecordsAndAppliesOnce",
                 {owner(kHadess, ":1.7"), profile(kHadess, "power-saver"), profile(kHadess, "power-saver")},
                 {"read hadess at :1.7", "record power-saver", "apply"}},
        Scenario{"EachChangeOnce",
                 {owner(kHadess, ":1.7"), profile(kHadess, "balanced"), profile(kHadess, "performance"),
                  profile(kHadess, "balanced")},
                 {"read hadess at :1.7", "record balanced", "apply", "record performance", "apply", "record balanced", "apply"}},
        Scenario{"TheNewerNameWinsAndIsReadAnew",
                 {owner(kHadess, ":1.7"), profile(kHadess, "balanced"), owner(kUPower, ":1.7"),
                  profile(kHadess, "power-saver"), profile(kUPower, "balanced")},
                 {"read hadess at :1.7", "record balanced", "apply", "read upower at :1.7"}},
        Scenario{"AnotherClientsSignalIsIgnored",
                 {owner(kHadess, ":1.7"), profile(kHadess, "power-saver", ":1.99"), invalidated(kHadess),
                  profile(kHadess, "balanced")},
                 {"read hadess at :1.7", "read hadess at :1.7", "record balanced", "apply"}},
        Scenario{"LeavingForgetsTheProfileWritesNothingLogsOnce",
                 {owner(kHadess, ":1.7"), profile(kHadess, "power-saver"), owner(kHadess, ""), owner(kUPower, "")},
                 {"read hadess at :1.7", "record power-saver", "apply", kLeft, "record none"}},
        Scenario{"StartedAnewIsReadAnewAndAppliedOnce",
                 {owner(kHadess, ":1.7"), profile(kHadess, "power-saver"), owner(kHadess, ""), owner(kHadess, ":1.9"),
                  profile(kHadess, "power-saver", ":1.9"), owner(kHadess, ""), owner(kHadess, ":1.12"),
                  profile(kHadess, "power-saver", ":1.12")},
                 {"read hadess at :1.7", "record power-saver", "apply", kLeft, "record none", "read hadess at :1.9",
                  "record power-saver", "apply", kLeft, "record none", "read hadess at :1.12", "record power-saver",
                  "apply"}},
        Scenario{"ReplacedWithoutAGapIsReadAnew",
                 {owner(kHadess, ":1.7"), profile(kHadess, "power-saver"), owner(kHadess, ":1.9"),
                  profile(kHadess, "power-saver", ":1.9")},
                 {"read hadess at :1.7", "record power-saver", "apply", "read hadess at :1.9"}},
        Scenario{"NonsenseForgetsTheProfileLoggedOnceUntilAProfileComes",
                 {owner(kHadess, ":1.7"), profile(kHadess, "balanced"), nonsense(kHadess), nonsense(kHadess),
                  profile(kHadess, "balanced"), nonsense(kHadess)},
                 {"read hadess at :1.7", "record balanced", "apply", kNonsense, "record none", "record balanced", "apply",
                  kNonsense, "record none"}},
        Scenario{"AProfileOfItsOwnIsNoneOfOurs",
                 {owner(kHadess, ":1.7"), profile(kHadess, "power-saver"), profile(kHadess, "low-\x01power"),
                  profile(kHadess, "low-\x01power")},
                 {"read hadess at :1.7", "record power-saver", "apply",
                  "log the power profile service names the profile 'low-?power', none of power-saver, balanced and "
                  "performance: the power source alone chooses the clock",
                  "record none"}},
        Scenario{"TheBusGoneForgetsTheProfileAndTheOwners",
                 {owner(kUPower, ":1.7"), profile(kUPower, "performance"), busLost(), busLost(),
                  owner(kUPower, ":1.3"), profile(kUPower, "performance", ":1.3")},
                 {"read upower at :1.7", "record performance", "apply", kBusGone, "record none", "read upower at :1.3",
                  "record performance", "apply"}},
        Scenario{"AnAnswerFromAServiceNoLongerFollowedIsIgnored",
                 {owner(kHadess, ":1.7"), owner(kUPower, ":1.8"), profile(kHadess, "power-saver"),
                  profile(kUPower, "balanced", ":1.8")},
                 {"read hadess at :1.7", "read upower at :1.8", "record balanced", "apply"}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gma950clock
