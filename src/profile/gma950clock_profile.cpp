// SPDX-License-Identifier: GPL-2.0-or-later
// gma950clock-profile: follows the desktop's power profile on the system bus, notes it for the
// speed file's reader and has the reader apply the speed, as every other caller does.
#include GMA950CLOCK_SD_BUS_HEADER

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "profile/profile_follower.h"

extern char** environ;

namespace gma950clock {
namespace {

constexpr const char* kUsage = "usage: gma950clock-profile READER\n";
// Where the reader looks for the profile; both take GMA950CLOCK_PROFILE instead, for testing.
constexpr const char* kProfileRecord = "/run/gma950clock-profile/active-profile";
constexpr const char* kSystemBusSocket = "/run/dbus/system_bus_socket";
constexpr const char* kBusDriver = "org.freedesktop.DBus";

std::string getEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The system bus's socket, where sd-bus connects: DBUS_SYSTEM_BUS_ADDRESS's unix:path=, or the
// well-known one.
std::string getSystemBusSocket() {
  const std::string address = getEnvironment("DBUS_SYSTEM_BUS_ADDRESS", "");
  const std::string prefix = "unix:path=";
  if (address.compare(0, prefix.size(), prefix) != 0) return kSystemBusSocket;
  return address.substr(prefix.size(), address.find(',') - prefix.size());
}

std::string getFolder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The note the reader takes the active profile from: replaced whole, never found half written.
class ProfileRecord {
 public:
  explicit ProfileRecord(std::string path) : path_(std::move(path)) {}

  // Returns what went wrong, or nothing.
  std::string write(const std::optional<std::string>& profile) const {
    if (!profile) {
      if (unlink(path_.c_str()) == 0 || errno == ENOENT) return {};
      return "cannot remove " + path_ + ": " + std::strerror(errno);
    }
    // Without systemd nothing makes the folder, which lies in /run.
    if (mkdir(getFolder(path_).c_str(), 0755) != 0 && errno != EEXIST) return failure();
    const std::string written = path_ + ".new";
    std::FILE* file = std::fopen(written.c_str(), "we");
    if (file == nullptr) return failure();
    const bool complete = std::fprintf(file, "%s\n", profile->c_str()) > 0;
    if (std::fclose(file) != 0 || !complete || std::rename(written.c_str(), path_.c_str()) != 0) {
      const std::string why = failure();
      unlink(written.c_str());
      return why;
    }
    return {};
  }

 private:
  std::string failure() const { return "cannot note the power profile in " + path_ + ": " + std::strerror(errno); }

  std::string path_;
};

// Runs the reader as udev does when the source changes, and waits for it.
void runReader(const std::string& reader) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  char event[] = "--event";
  char* arguments[] = {const_cast<char*>(reader.c_str()), event, nullptr};
  pid_t child = 0;
  // A reader removed with the package leaves nothing to run: the follower keeps quiet, as the
  // hooks left behind do.
  if (posix_spawn(&child, reader.c_str(), nullptr, &attributes, arguments, environ) == 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawnattr_destroy(&attributes);
}

// What a callback needs: whom to tell, and of which service.
struct ServiceHandle {
  ProfileFollower* follower;
  ProfileService service;
};

class BusEffects : public FollowerEffects {
 public:
  explicit BusEffects(const ProfileRecord& record) : record_(record) {}

  void setBus(sd_bus* bus, ServiceHandle* handles) {
    bus_ = bus;
    handles_ = handles;
  }
  void readActiveProfile(ProfileService service, const std::string& owner) override;
  void recordProfile(const std::optional<std::string>& profile) override {
    const std::string failure = record_.write(profile);
    if (!failure.empty()) log(failure);
  }
  void applySpeed() override { applyPending_ = true; }
  void log(const std::string& line) override { syslog(LOG_NOTICE, "%s", line.c_str()); }
  bool takePendingApply() {
    const bool pending = applyPending_;
    applyPending_ = false;
    return pending;
  }

 private:
  const ProfileRecord& record_;
  sd_bus* bus_ = nullptr;
  ServiceHandle* handles_ = nullptr;
  bool applyPending_ = false;
};

ProfileAnswer nonsense(std::string what) { return {std::nullopt, std::move(what)}; }

// The ActiveProfile variant at the message's read position, read past in any case.
ProfileAnswer readProfileVariant(sd_bus_message* message) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(message, &type, &contents) <= 0 || type != 'v') {
    return nonsense("ActiveProfile is no variant");
  }
  if (std::strcmp(contents, "s") != 0) {
    const ProfileAnswer answer = nonsense(std::string("ActiveProfile of D-Bus type ") + contents);
    sd_bus_message_skip(message, "v");
    return answer;
  }
  const char* profile = nullptr;
  if (sd_bus_message_read(message, "v", "s", &profile) < 0) return nonsense("ActiveProfile unreadable");
  return {std::string(profile), {}};
}

// A reply that comes while the bus closes only says so; the follower hears of that apart.
bool closing(sd_bus_message* message) { return sd_bus_is_open(sd_bus_message_get_bus(message)) <= 0; }

const char* getSender(sd_bus_message* message) {
  const char* sender = sd_bus_message_get_sender(message);
  return sender != nullptr ? sender : "";
}

int onActiveProfileReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  const auto* handle = static_cast<ServiceHandle*>(userdata);
  if (closing(message)) return 0;
  if (sd_bus_message_is_method_error(message, nullptr)) {
    const sd_bus_error* error = sd_bus_message_get_error(message);
    // Gone before it answered: its name's change of owner tells.
    if (sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.ServiceUnknown") ||
        sd_bus_error_has_name(error, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
      return 0;
    }
    handle->follower->onActiveProfile(handle->service, getSender(message),
                                      nonsense(std::string(error->name) + ": " +
                                               (error->message != nullptr ? error->message : "")));
    return 0;
  }
  handle->follower->onActiveProfile(handle->service, getSender(message), readProfileVariant(message));
  return 0;
}

void BusEffects::readActiveProfile(ProfileService service, const std::string& owner) {
  const ProfileServiceName& name = getProfileServiceName(service);
  const int result = sd_bus_call_method_async(
      bus_, nullptr, owner.c_str(), name.objectPath, "org.freedesktop.DBus.Properties", "Get",
      onActiveProfileReply, &handles_[static_cast<int>(service)], "ss", name.busName, "ActiveProfile");
  if (result < 0) log(std::string("cannot ask for the power profile: ") + std::strerror(-result));
}

int onPropertiesChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
  const auto* handle = static_cast<ServiceHandle*>(userdata);
  const std::string sender = getSender(message);
  if (!sd_bus_message_has_signature(message, "sa{sv}as")) {
    handle->follower->onActiveProfile(handle->service, sender, nonsense("PropertiesChanged of another signature"));
    return 0;
  }
  const char* interface = nullptr;
  sd_bus_message_read(message, "s", &interface);
  if (std::strcmp(interface, getProfileServiceName(handle->service).busName) != 0) return 0;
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
    handle->follower->onActiveProfile(handle->service, sender, *changed);
  } else if (invalidated) {
    handle->follower->onActiveProfileInvalidated(handle->service, sender);
  }
  return 0;
}

int onNameOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
  const auto* handle = static_cast<ServiceHandle*>(userdata);
  const char *name = nullptr, *previous = nullptr, *owner = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &previous, &owner) < 0) return 0;
  handle->follower->onOwner(handle->service, owner);
  return 0;
}

int onNameOwnerReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  const auto* handle = static_cast<ServiceHandle*>(userdata);
  if (closing(message)) return 0;
  const char* owner = "";
  if (sd_bus_message_is_method_error(message, nullptr) || sd_bus_message_read(message, "s", &owner) < 0) {
    owner = "";
  }
  handle->follower->onOwner(handle->service, owner);
  return 0;
}

// Connects to the system bus and listens for each service's comings and goings and changes of
// profile, then asks who owns each name: the changes are heard before the first answer, so none is
// missed. Only what concerns the two names reaches the follower, so idle it never wakes.
int connectToSystemBus(sd_bus** bus, ServiceHandle* handles) {
  int result = sd_bus_open_system(bus);
  for (ProfileService service : kProfileServices) {
    if (result < 0) break;
    ServiceHandle* handle = &handles[static_cast<int>(service)];
    const ProfileServiceName& name = getProfileServiceName(service);
    const std::string owners = std::string("type='signal',sender='") + kBusDriver +
                               "',path='/org/freedesktop/DBus',interface='" + kBusDriver +
                               "',member='NameOwnerChanged',arg0='" + name.busName + "'";
    // Any client may send a signal: the sender is checked against the name's owner.
    const std::string changes = std::string("type='signal',path='") + name.objectPath +
                                "',interface='org.freedesktop.DBus.Properties',"
                                "member='PropertiesChanged',arg0='" + name.busName + "'";
    result = sd_bus_add_match(*bus, nullptr, owners.c_str(), onNameOwnerChanged, handle);
    if (result >= 0) result = sd_bus_add_match(*bus, nullptr, changes.c_str(), onPropertiesChanged, handle);
    if (result >= 0) {
      result = sd_bus_call_method_async(*bus, nullptr, kBusDriver, "/org/freedesktop/DBus", kBusDriver,
                                        "GetNameOwner", onNameOwnerReply, handle, "s", name.busName);
    }
  }
  if (result < 0) *bus = sd_bus_flush_close_unref(*bus);
  return result;
}

// Waits until the bus may take a connection: its socket appears (the bus starting, or starting
// anew), without waking otherwise. A socket that is there but refused the connection may be a
// moment from listening: it is tried again ten times a second, for a few seconds, then only once
// its folder changes. Returns false where a signal to end came first.
bool waitForBus(const std::string& socket, int signals, int& refusals) {
  const int changes = inotify_init1(IN_CLOEXEC);
  if (changes < 0) return false;
  // The nearest folder on the way that is there already: /run/dbus may come with the bus.
  std::string folder = getFolder(socket);
  while (inotify_add_watch(changes, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0 && folder != "/") {
    folder = getFolder(folder);
  }
  constexpr int kRefusalsTriedSoon = 50;
  int wait = -1;
  if (access(socket.c_str(), F_OK) == 0 && refusals < kRefusalsTriedSoon) {
    ++refusals;
    wait = 100;
  }
  pollfd waited[] = {{changes, POLLIN, 0}, {signals, POLLIN, 0}};
  while (poll(waited, 2, wait) < 0 && errno == EINTR) {
  }
  close(changes);
  return (waited[1].revents & POLLIN) == 0;
}

// Blocks the signals that end it, to be read in turn from a file descriptor.
int openSignals() {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  return signalfd(-1, &ending, SFD_CLOEXEC);
}

// Follows the profile until a signal ends it: 0, the record removed; 1 where it cannot start.
int followProfiles(const std::string& reader) {
  const int signals = openSignals();
  if (signals < 0) {
    std::fprintf(stderr, "gma950clock-profile: cannot read signals: %s\n", std::strerror(errno));
    return 1;
  }
  openlog("gma950clock", 0, LOG_USER);
  const ProfileRecord record(getEnvironment("GMA950CLOCK_PROFILE", kProfileRecord));
  BusEffects effects(record);
  // None is known until a service says: a record left by a follower that did not end cleanly goes.
  effects.recordProfile(std::nullopt);
  ProfileFollower follower(effects);
  ServiceHandle handles[] = {{&follower, ProfileService::kHadess}, {&follower, ProfileService::kUPower}};
  const std::string socket = getSystemBusSocket();
  int refusals = 0;
  for (bool ending = false; !ending;) {
    sd_bus* bus = nullptr;
    if (connectToSystemBus(&bus, handles) < 0) {
      ending = !waitForBus(socket, signals, refusals);
      continue;
    }
    refusals = 0;
    effects.setBus(bus, handles);
    for (;;) {
      const int processed = sd_bus_process(bus, nullptr);
      if (processed < 0) break;
      if (processed > 0) continue;
      if (effects.takePendingApply()) {
        runReader(reader);
        continue;
      }
      std::uint64_t timeout = UINT64_MAX;
      sd_bus_get_timeout(bus, &timeout);
      int wait = -1;
      if (timeout != UINT64_MAX) {
        timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nowMicroseconds =
            static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
        wait = timeout <= nowMicroseconds ? 0 : static_cast<int>((timeout - nowMicroseconds + 999u) / 1000u);
      }
      pollfd waited[] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                         {signals, POLLIN, 0}};
      if (poll(waited, 2, wait) < 0 && errno != EINTR) break;
      if ((waited[1].revents & POLLIN) != 0) {
        ending = true;
        break;
      }
    }
    effects.setBus(nullptr, handles);
    sd_bus_flush_close_unref(bus);
    if (!ending) follower.onBusLost();
  }
  effects.recordProfile(std::nullopt);
  return 0;
}

}  // namespace
}  // namespace gma950clock

int main(int argc, char* argv[]) {
  if (argc != 2 || argv[1][0] != '/') {
    std::fputs(gma950clock::kUsage, stderr);
    return 2;
  }
  return gma950clock::followProfiles(argv[1]);
}
