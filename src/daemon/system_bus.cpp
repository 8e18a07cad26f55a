// SPDX-License-Identifier: GPL-2.0-or-later
// The service's connection to the system bus, through sd-bus: the profile services' names and
// their ActiveProfile, logind's name and its PrepareForSleep, each taken only from whom the bus
// driver says owns the name.
#include "daemon/system_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

namespace gma950clock {
namespace {

constexpr const char* kSystemBusSocket = "/run/dbus/system_bus_socket";
constexpr const char* kBusDriver = "org.freedesktop.DBus";
constexpr const char* kLogind = "org.freedesktop.login1";
// How long it waits before it tries the bus again where nothing it watches changes: a bus that
// refused for a cause of its own, or came back unseen, is found within minutes, without a poll.
constexpr long long kBusRetryMilliseconds = 120000;
// A socket that is there but refused the connection may be a moment from listening: it is tried
// again ten times a second, for a few seconds.
constexpr int kQuickTries = 50;

long long getMilliseconds() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Whose names the service follows: the two profile services' and logind's.
enum class Name { kHadess, kUPower, kLogind };
struct Handle {
  SystemBus* bus;
  Name name;
};
Handle gHandles[3];

ProfileService profileServiceOf(Name name) {
  return name == Name::kUPower ? ProfileService::kUPower : ProfileService::kHadess;
}
const char* busNameOf(Name name) {
  return name == Name::kLogind ? kLogind : getProfileServiceName(profileServiceOf(name)).busName;
}

void onOwner(const Handle& handle, std::string_view owner) {
  if (handle.name == Name::kLogind) {
    handle.bus->onLogindOwner(owner);
  } else {
    handle.bus->follower().onOwner(profileServiceOf(handle.name), owner);
  }
}

ProfileAnswer nonsense(std::string_view what) { return {std::nullopt, what}; }

// The ActiveProfile variant at the message's read position, read past in any case.
ProfileAnswer readProfileVariant(sd_bus_message* message) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(message, &type, &contents) <= 0 || type != 'v') {
    return nonsense("ActiveProfile is no variant");
  }
  if (std::strcmp(contents, "s") != 0) {
    // The one process has one thread: the follower takes the text in before the next message.
    static char what[64];
    std::snprintf(what, sizeof what, "ActiveProfile of D-Bus type %s", contents);
    sd_bus_message_skip(message, "v");
    return nonsense(what);
  }
  const char* profile = nullptr;
  if (sd_bus_message_read(message, "v", "s", &profile) < 0) return nonsense("ActiveProfile unreadable");
  return {std::string_view(profile), {}};
}

// A reply that comes while the bus closes only says so; the service hears of that apart.
bool closing(sd_bus_message* message) { return sd_bus_is_open(sd_bus_message_get_bus(message)) <= 0; }

std::string_view getSender(sd_bus_message* message) {
  const char* sender = sd_bus_message_get_sender(message);
  return sender != nullptr ? sender : "";
}

// The bus stamps every message with the unique name of the connection that sent it, and its own
// with the driver's name, which no client can take: who owns a name is learned from the driver
// alone. sd-bus cannot tell this itself: a match on sender='org.freedesktop.DBus' lets a signal
// from any unique name through, since it does not know which names that one owns.
bool fromBusDriver(sd_bus_message* message) { return getSender(message) == kBusDriver; }

// A signal addressed to the service alone is another client's doing: the services, logind and the
// driver announce changes to all.
bool broadcast(sd_bus_message* message) { return sd_bus_message_get_destination(message) == nullptr; }

int onActiveProfileReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  const auto* handle = static_cast<Handle*>(userdata);
  handle->bus->onReply();
  if (closing(message)) return 0;
  BusFollower& follower = handle->bus->follower();
  if (sd_bus_message_is_method_error(message, nullptr)) {
    const sd_bus_error* error = sd_bus_message_get_error(message);
    // Gone before it answered: its name's change of owner tells.
    if (sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.ServiceUnknown") ||
        sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
      return 0;
    }
    follower.onActiveProfile(profileServiceOf(handle->name), getSender(message), nonsense(error->name));
    return 0;
  }
  follower.onActiveProfile(profileServiceOf(handle->name), getSender(message), readProfileVariant(message));
  return 0;
}

int onPropertiesChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
  const auto* handle = static_cast<Handle*>(userdata);
  if (!broadcast(message)) return 0;
  // Taken from the owner alone, as the follower checks.
  const std::string_view sender = getSender(message);
  const ProfileService service = profileServiceOf(handle->name);
  BusFollower& follower = handle->bus->follower();
  if (!sd_bus_message_has_signature(message, "sa{sv}as")) {
    follower.onActiveProfile(service, sender, nonsense("PropertiesChanged of another signature"));
    return 0;
  }
  const char* interface = nullptr;
  sd_bus_message_read(message, "s", &interface);
  if (std::strcmp(interface, getProfileServiceName(service).busName) != 0) return 0;
  std::optional<ProfileAnswer> changed;
  sd_bus_message_enter_container(message, 'a', "{sv}");
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* property = nullptr;
    sd_bus_message_read(message, "s", &property);
    if (std::strcmp(property, "ActiveProfile") == 0) {
      changed = readProfileVariant(message);
    } else {
      sd_bus_message_skip(message, "v");
    }
    sd_bus_message_exit_container(message);
  }
  sd_bus_message_exit_container(message);
  bool invalidated = false;
  sd_bus_message_enter_container(message, 'a', "s");
  const char* property = nullptr;
  while (sd_bus_message_read(message, "s", &property) > 0) {
    invalidated = invalidated || std::strcmp(property, "ActiveProfile") == 0;
  }
  if (changed) {
    follower.onActiveProfile(service, sender, *changed);
  } else if (invalidated) {
    follower.onActiveProfileInvalidated(service, sender);
  }
  return 0;
}

// logind's PrepareForSleep(false), from logind's unique name: the machine is awake again.
int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
  const auto* handle = static_cast<Handle*>(userdata);
  int sleeping = 1;
  if (!broadcast(message) || !handle->bus->isLogind(getSender(message)) ||
      sd_bus_message_read(message, "b", &sleeping) < 0 || sleeping != 0) {
    return 0;
  }
  handle->bus->onResume();
  return 0;
}

int onNameOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
  if (!fromBusDriver(message) || !broadcast(message)) return 0;
  const char *name = nullptr, *previous = nullptr, *owner = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &previous, &owner) < 0) return 0;
  onOwner(*static_cast<Handle*>(userdata), owner);
  return 0;
}

int onNameOwnerReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  static_cast<Handle*>(userdata)->bus->onReply();
  if (closing(message)) return 0;
  const char* owner = "";
  if (!fromBusDriver(message) || sd_bus_message_is_method_error(message, nullptr) ||
      sd_bus_message_read(message, "s", &owner) < 0) {
    owner = "";
  }
  onOwner(*static_cast<Handle*>(userdata), owner);
  return 0;
}

// The folder of PATH, in place: PATH cut at its last slash.
BoundedText<255> getFolder(std::string_view path) {
  BoundedText<255> folder;
  const std::size_t slash = path.rfind('/');
  folder.assign(slash == std::string_view::npos ? "." : slash == 0 ? "/" : head(path, slash));
  return folder;
}

}  // namespace

SystemBus::SystemBus(const BusEvents& events) : events_(events), follower_(*this) {
  for (Name name : {Name::kHadess, Name::kUPower, Name::kLogind}) {
    gHandles[static_cast<int>(name)] = {this, name};
  }
  // Where sd-bus connects: DBUS_SYSTEM_BUS_ADDRESS's unix:path=, or the well-known socket.
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  constexpr std::string_view kUnixPath = "unix:path=";
  if (address == nullptr || head(address, kUnixPath.size()) != kUnixPath) {
    socket_.assign(kSystemBusSocket);
  } else {
    const std::string_view path = address + kUnixPath.size();
    socket_.assign(head(path, path.find(',')));
  }
  if (!connect()) watchSocket();
}

SystemBus::~SystemBus() {
  sd_bus_flush_close_unref(bus_);
  if (watch_ >= 0) close(watch_);
}

// Connects and listens for the names' comings and goings, the profile's changes and the wakes,
// then asks who owns each name: the changes are heard before the first answer, so none is missed.
// Only what concerns these names reaches the service, so idle it never wakes.
bool SystemBus::connect() {
  BoundedText<600> failure;
  int result = sd_bus_open_system(&bus_);
  if (result < 0) {
    failure.appendf("cannot connect to the system bus at %s: %s", socket_.c_str(), std::strerror(-result));
  }
  for (Name name : {Name::kHadess, Name::kUPower, Name::kLogind}) {
    if (result < 0) break;
    Handle* handle = &gHandles[static_cast<int>(name)];
    char owners[320], changes[320];
    std::snprintf(owners, sizeof owners,
                  "type='signal',sender='%s',path='/org/freedesktop/DBus',interface='%s',"
                  "member='NameOwnerChanged',arg0='%s'",
                  kBusDriver, kBusDriver, busNameOf(name));
    // Any client may send a signal that looks like these: the sender of each is checked.
    if (name == Name::kLogind) {
      std::snprintf(changes, sizeof changes,
                    "type='signal',sender='%s',path='/org/freedesktop/login1',"
                    "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'",
                    kLogind);
    } else {
      const ProfileServiceName& service = getProfileServiceName(profileServiceOf(name));
      std::snprintf(changes, sizeof changes,
                    "type='signal',path='%s',interface='org.freedesktop.DBus.Properties',"
                    "member='PropertiesChanged',arg0='%s'",
                    service.objectPath, service.busName);
    }
    // Asked without waiting for the answer: at boot the bus's socket is there before the bus
    // answers, and the calls wait in the queue until it does. A match the bus refuses ends the
    // connection, which is then made anew.
    result = sd_bus_add_match_async(bus_, nullptr, owners, onNameOwnerChanged, nullptr, handle);
    if (result >= 0) {
      result = sd_bus_add_match_async(bus_, nullptr, changes,
                                      name == Name::kLogind ? onPrepareForSleep : onPropertiesChanged, nullptr, handle);
    }
    if (result < 0) {
      failure.appendf("the system bus at %s does not pass on what %s announces: %s", socket_.c_str(),
                      busNameOf(name), std::strerror(-result));
      break;
    }
    result = sd_bus_call_method_async(bus_, nullptr, kBusDriver, "/org/freedesktop/DBus", kBusDriver, "GetNameOwner",
                                      onNameOwnerReply, handle, "s", busNameOf(name));
    if (result < 0) {
      failure.appendf("cannot ask the system bus at %s who owns %s: %s", socket_.c_str(), busNameOf(name),
                      std::strerror(-result));
    } else {
      ++unanswered_;
    }
  }
  if (result < 0) {
    bus_ = sd_bus_flush_close_unref(bus_);
    unanswered_ = 0;
    // Each cause once, until the service is on the bus again.
    if (failureLogged_ != failure.view()) log(failure.c_str());
    failureLogged_.assign(failure.view());
    return false;
  }
  failureLogged_.clear();
  quickTries_ = 0;
  return true;
}

void SystemBus::disconnect() {
  if (bus_ == nullptr) return;
  bus_ = sd_bus_flush_close_unref(bus_);
  unanswered_ = 0;
  logind_.clear();
  follower_.onBusLost();
}

// Waits until the bus may take a connection: its socket appears (the bus starting, or starting
// anew), in the nearest folder on the way that is there already (/run/dbus may come with the
// bus); a socket that is there is tried again soon, then every couple of minutes, for a cause
// that no change of the folder shows and a bus that came back between the last try and the watch.
void SystemBus::watchSocket() {
  if (watch_ < 0) watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  BoundedText<255> folder = getFolder(socket_.view());
  while (watch_ >= 0 && inotify_add_watch(watch_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0 &&
         folder != "/") {
    folder = getFolder(folder.view());
  }
  retryAt_ = -1;
  if (access(socket_.c_str(), F_OK) == 0) {
    retryAt_ = getMilliseconds() + (quickTries_ < kQuickTries ? 100 : kBusRetryMilliseconds);
    ++quickTries_;
  }
}

int SystemBus::fd() const { return bus_ != nullptr ? sd_bus_get_fd(bus_) : watch_; }

short SystemBus::events() const { return bus_ != nullptr ? static_cast<short>(sd_bus_get_events(bus_)) : POLLIN; }

int SystemBus::timeout() const {
  if (bus_ == nullptr) {
    return retryAt_ < 0 ? -1 : static_cast<int>(retryAt_ > getMilliseconds() ? retryAt_ - getMilliseconds() : 0);
  }
  std::uint64_t deadline = UINT64_MAX;
  sd_bus_get_timeout(bus_, &deadline);
  if (deadline == UINT64_MAX) return -1;
  const std::uint64_t now = static_cast<std::uint64_t>(getMilliseconds()) * 1000u;
  return deadline <= now ? 0 : static_cast<int>((deadline - now + 999u) / 1000u);
}

void SystemBus::awaitAnswers(int milliseconds) {
  const long long deadline = getMilliseconds() + milliseconds;
  while (bus_ != nullptr && unanswered_ > 0) {
    const long long left = deadline - getMilliseconds();
    if (left <= 0) return;
    pollfd bus = {fd(), events(), 0};
    const int wait = timeout();
    if (poll(&bus, 1, wait >= 0 && wait < left ? wait : static_cast<int>(left)) < 0 && errno != EINTR) return;
    process();
  }
}

bool SystemBus::process() {
  if (bus_ == nullptr) {
    char changes[4096];
    const bool changed = watch_ >= 0 && read(watch_, changes, sizeof changes) > 0;
    if (!changed && (retryAt_ < 0 || getMilliseconds() < retryAt_)) return false;
    if (watch_ >= 0) close(watch_);
    watch_ = -1;
    if (!connect()) watchSocket();
    return true;
  }
  bool worked = false;
  for (int processed; (processed = sd_bus_process(bus_, nullptr)) != 0; worked = true) {
    if (processed < 0) {
      disconnect();
      watchSocket();
      return true;
    }
  }
  return worked;
}

void SystemBus::readActiveProfile(ProfileService service, std::string_view owner) {
  const ProfileServiceName& name = getProfileServiceName(service);
  BusName destination(owner);
  const Name handle = service == ProfileService::kUPower ? Name::kUPower : Name::kHadess;
  if (sd_bus_call_method_async(bus_, nullptr, destination.c_str(), name.objectPath, "org.freedesktop.DBus.Properties",
                               "Get", onActiveProfileReply, &gHandles[static_cast<int>(handle)], "ss", name.busName,
                               "ActiveProfile") < 0) {
    log("cannot ask for the power profile");
  } else {
    ++unanswered_;
  }
}

}  // namespace gma950clock
