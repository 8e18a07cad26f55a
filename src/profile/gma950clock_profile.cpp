// SPDX-License-Identifier: GPL-2.0-or-later
// gma950clock-profile: follows the desktop's power profile on the system bus, notes it for the
// speed file's reader and has the reader apply the speed, as every other caller does.
#include GMA950CLOCK_SD_BUS_HEADER

#include <fcntl.h>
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

#include "policy/idle_memory.h"
#include "profile/profile_follower.h"

extern char** environ;

namespace gma950clock {
namespace {

constexpr const char* kUsage = "usage: gma950clock-profile READER\n";
constexpr const char* kSystemBusSocket = "/run/dbus/system_bus_socket";
constexpr const char* kBusDriver = "org.freedesktop.DBus";
// How long a run of the reader may take. It takes milliseconds, or waits for its turn behind
// another caller's write: one that hangs must keep the follower neither from the next switch nor
// from ending.
constexpr int kReaderLimitMilliseconds = 30000;
// How long a run may go on once the follower is asked to end: well within the five seconds that
// Debian's init script gives it (start-stop-daemon --retry TERM/5).
constexpr int kReaderGraceMilliseconds = 2000;
// How long it waits before it tries the bus again where nothing it watches changes: a bus that
// refused for a cause of its own, or came back unseen, is found within minutes, without a poll.
constexpr int kBusRetryMilliseconds = 120000;

// The paths it handles are /run's and the bus's socket (whose name can take 107 bytes at the
// most): short ones, kept on a small stack.
using Path = BoundedText<255>;

// The system bus's socket, where sd-bus connects: DBUS_SYSTEM_BUS_ADDRESS's unix:path=, or the
// well-known one.
Path getSystemBusSocket() {
  Path socket;
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  constexpr std::string_view kUnixPath = "unix:path=";
  if (address == nullptr || head(address, kUnixPath.size()) != kUnixPath) {
    socket.assign(kSystemBusSocket);
  } else {
    const std::string_view path = address + kUnixPath.size();
    socket.assign(head(path, path.find(',')));
  }
  return socket;
}

// The folder of PATH, in place: PATH cut at its last slash.
Path getFolder(std::string_view path) {
  Path folder;
  const std::size_t slash = path.rfind('/');
  folder.assign(slash == std::string_view::npos ? "." : slash == 0 ? "/" : head(path, slash));
  return folder;
}

// The note the reader takes the active profile from: replaced whole, never found half written.
// The reader takes GMA950CLOCK_PROFILE instead, as the follower does, for testing.
class ProfileRecord {
 public:
  ProfileRecord() {
    const char* path = std::getenv("GMA950CLOCK_PROFILE");
    path_.assign(path != nullptr && *path != '\0' ? path : kProfileRecord);
  }

  // Returns false, with FAILURE saying why, where it could not be noted.
  bool write(const char* profile, BoundedText<319>& failure) const {
    return writeProfileRecord(path_.c_str(), profile, failure);
  }

 private:
  Path path_;
};

// Milliseconds of the monotonic clock.
std::int64_t getMilliseconds() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The signals that end the follower, an init's stop (TERM), a terminal's (INT, HUP, QUIT), and
// the end of a reader it runs (CHLD), blocked and read in turn from a file descriptor, so that
// the follower looks at them between any two things it does.
class Signals {
 public:
  bool open() {
    sigset_t taken;
    sigemptyset(&taken);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&taken, signal);
    sigprocmask(SIG_BLOCK, &taken, nullptr);
    fd_ = signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
    return fd_ >= 0;
  }
  int fd() const { return fd_; }
  // Whether a signal to end came, now or before.
  bool ending() {
    signalfd_siginfo info;
    while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      ending_ = ending_ || info.ssi_signo != SIGCHLD;
    }
    return ending_;
  }

 private:
  int fd_ = -1;
  bool ending_ = false;
};

// Runs the reader with OPTION and waits for it, for a while; puts the first line it printed in
// SAID, and logs one line where the run had to be ended. Only the reader itself is ended: the
// program it may run holds off what it can between its two writes, but not SIGKILL, and must be
// left to finish them.
void runReader(const char* reader, const char* option, BoundedText<127>& said, Signals& signals) {
  said.assign({});
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  char* arguments[] = {const_cast<char*>(reader), const_cast<char*>(option), nullptr};
  pid_t child = 0;
  // A reader removed with the package leaves nothing to run: the follower keeps quiet, as the
  // hooks left behind do.
  bool running = posix_spawn(&child, reader, &actions, &attributes, arguments, environ) == 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  char printed[128];
  std::size_t length = 0;
  bool reading = true;
  const std::int64_t started = getMilliseconds();
  std::int64_t deadline = started + kReaderLimitMilliseconds;
  const char* ended = "";
  for (;;) {
    // The signals first: a CHLD read here is for a child that waitpid finds ended below.
    const bool ending = signals.ending();
    if (running) running = waitpid(child, nullptr, WNOHANG) == 0;
    if (!running && !reading) break;
    if (ending && deadline > getMilliseconds() + kReaderGraceMilliseconds) {
      deadline = getMilliseconds() + kReaderGraceMilliseconds;
      ended = " as the follower ends";
    }
    const std::int64_t left = deadline - getMilliseconds();
    if (left <= 0) {
      if (running) {
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        syslog(LOG_NOTICE, "the speed file's reader (%s %s) ran for %lld ms and was ended%s: the clock may not be set",
               reader, option, static_cast<long long>(getMilliseconds() - started), ended);
      }
      break;
    }
    pollfd waited[] = {{reading ? output[0] : -1, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    if (poll(waited, 2, static_cast<int>(left)) < 0 && errno != EINTR) deadline = 0;
    if ((waited[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // What comes beyond the first line's room is read all the same, so that the reader never
      // waits on a full pipe.
      char rest[128];
      char* into = length < sizeof printed ? printed + length : rest;
      const std::size_t room = length < sizeof printed ? sizeof printed - length : sizeof rest;
      const ssize_t got = read(output[0], into, room);
      if (got > 0 && into == printed + length) length += static_cast<std::size_t>(got);
      reading = got > 0 || (got < 0 && errno == EINTR);
    }
  }
  close(output[0]);
  const std::string_view text(printed, length);
  said.assign(head(text, text.find('\n')));
}

class BusEffects;
using Follower = ProfileFollower<BusEffects>;

// What a callback needs: whom to tell, and of which service.
struct ServiceHandle {
  Follower* follower;
  ProfileService service;
};

class BusEffects {
 public:
  BusEffects(const char* reader, Signals& signals) : reader_(reader), signals_(signals) {}

  void setBus(sd_bus* bus, ServiceHandle* handles) {
    bus_ = bus;
    handles_ = handles;
  }
  void readActiveProfile(ProfileService service, std::string_view owner);
  void recordProfile(const char* profile) {
    BoundedText<319> failure;
    if (!record_.write(profile, failure)) log(failure.c_str());
  }
  void applySpeed() { applyPending_ = true; }
  void log(const char* line) { syslog(LOG_NOTICE, "%s", line); }
  bool takePendingApply() {
    const bool pending = applyPending_;
    applyPending_ = false;
    return pending;
  }
  // Has the reader apply the speed. Under systemd it says which job of which unit that takes,
  // and the follower asks systemd for it on the bus it listens on: no process of dbus-send's or
  // systemctl's between a switch and the clock. Where systemd says no, the reader asks itself.
  void apply();
  void applyOwnWay() {
    BoundedText<127> said;
    runReader(reader_, "--event", said, signals_);
  }

 private:
  const char* reader_;
  Signals& signals_;
  ProfileRecord record_;
  sd_bus* bus_ = nullptr;
  ServiceHandle* handles_ = nullptr;
  bool applyPending_ = false;
};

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

// A reply that comes while the bus closes only says so; the follower hears of that apart.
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

// A signal addressed to the follower alone is another client's doing: the services and the
// driver announce changes to all.
bool broadcast(sd_bus_message* message) { return sd_bus_message_get_destination(message) == nullptr; }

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
    handle->follower->onActiveProfile(handle->service, getSender(message), nonsense(error->name));
    return 0;
  }
  handle->follower->onActiveProfile(handle->service, getSender(message), readProfileVariant(message));
  return 0;
}

void BusEffects::readActiveProfile(ProfileService service, std::string_view owner) {
  const ProfileServiceName& name = getProfileServiceName(service);
  BusName destination;
  destination.assign(owner);
  const int result = sd_bus_call_method_async(
      bus_, nullptr, destination.c_str(), name.objectPath, "org.freedesktop.DBus.Properties", "Get",
      onActiveProfileReply, &handles_[static_cast<int>(service)], "ss", name.busName, "ActiveProfile");
  if (result < 0) log("cannot ask for the power profile");
}

// Where systemd refused the job, the reader asks for it its own way (dbus-send, or systemctl).
int onJobReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  if (!closing(message) && sd_bus_message_is_method_error(message, nullptr)) {
    static_cast<BusEffects*>(userdata)->applyOwnWay();
  }
  return 0;
}

void BusEffects::apply() {
  BoundedText<127> job;
  runReader(reader_, "--job", job, signals_);
  const std::string_view said = job.view();
  const std::size_t blank = said.find(' ');
  const std::string_view verb = head(said, blank);
  if (blank == std::string_view::npos || (verb != "start" && verb != "restart")) return;
  const char* unit = job.c_str() + blank + 1;
  if (sd_bus_call_method_async(bus_, nullptr, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                               "org.freedesktop.systemd1.Manager", verb == "start" ? "StartUnit" : "RestartUnit",
                               onJobReply, this, "ss", unit, "replace") < 0) {
    applyOwnWay();
  }
}

int onPropertiesChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
  const auto* handle = static_cast<ServiceHandle*>(userdata);
  if (!broadcast(message)) return 0;
  // Taken from the owner alone, as the follower checks.
  const std::string_view sender = getSender(message);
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
  if (!fromBusDriver(message) || !broadcast(message)) return 0;
  const char *name = nullptr, *previous = nullptr, *owner = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &previous, &owner) < 0) return 0;
  handle->follower->onOwner(handle->service, owner);
  return 0;
}

int onNameOwnerReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  const auto* handle = static_cast<ServiceHandle*>(userdata);
  if (closing(message)) return 0;
  const char* owner = "";
  if (!fromBusDriver(message) || sd_bus_message_is_method_error(message, nullptr) ||
      sd_bus_message_read(message, "s", &owner) < 0) {
    owner = "";
  }
  handle->follower->onOwner(handle->service, owner);
  return 0;
}

// Connects to the system bus and listens for each service's comings and goings and changes of
// profile, then asks who owns each name: the changes are heard before the first answer, so none is
// missed. Only what concerns the two names reaches the follower, so idle it never wakes. Where it
// cannot, FAILURE says why.
int connectToSystemBus(sd_bus** bus, ServiceHandle* handles, const Path& socket, char (&failure)[320]) {
  int result = sd_bus_open_system(bus);
  if (result < 0) {
    std::snprintf(failure, sizeof failure, "cannot connect to the system bus at %s: %s", socket.c_str(),
                  std::strerror(-result));
    return result;
  }
  for (ProfileService service : kProfileServices) {
    ServiceHandle* handle = &handles[static_cast<int>(service)];
    const ProfileServiceName& name = getProfileServiceName(service);
    char owners[320], changes[320];
    std::snprintf(owners, sizeof owners,
                  "type='signal',sender='%s',path='/org/freedesktop/DBus',interface='%s',"
                  "member='NameOwnerChanged',arg0='%s'",
                  kBusDriver, kBusDriver, name.busName);
    // Any client may send a signal that looks like these: the sender of each is checked.
    std::snprintf(changes, sizeof changes,
                  "type='signal',path='%s',interface='org.freedesktop.DBus.Properties',"
                  "member='PropertiesChanged',arg0='%s'",
                  name.objectPath, name.busName);
    result = sd_bus_add_match(*bus, nullptr, owners, onNameOwnerChanged, handle);
    if (result >= 0) result = sd_bus_add_match(*bus, nullptr, changes, onPropertiesChanged, handle);
    if (result < 0) {
      std::snprintf(failure, sizeof failure, "the system bus at %s does not pass on what %s announces: %s",
                    socket.c_str(), name.busName, std::strerror(-result));
      break;
    }
    result = sd_bus_call_method_async(*bus, nullptr, kBusDriver, "/org/freedesktop/DBus", kBusDriver,
                                      "GetNameOwner", onNameOwnerReply, handle, "s", name.busName);
    if (result < 0) {
      std::snprintf(failure, sizeof failure, "cannot ask the system bus at %s who owns %s: %s", socket.c_str(),
                    name.busName, std::strerror(-result));
      break;
    }
  }
  if (result < 0) *bus = sd_bus_flush_close_unref(*bus);
  return result;
}

// Waits until the bus may take a connection: its socket appears (the bus starting, or starting
// anew). A socket that is there but refused the connection may be a moment from listening: it is
// tried again ten times a second, for a few seconds. Otherwise the bus is tried again once its
// folder changes, or a couple of minutes on, for a cause that no change of the folder shows, and
// a bus that came back between the last try and the watch. Returns false where a signal to end
// came first.
bool waitForBus(const Path& socket, Signals& signals, int& quickTries) {
  const int changes = inotify_init1(IN_CLOEXEC);
  if (changes < 0) return false;
  // The nearest folder on the way that is there already: /run/dbus may come with the bus.
  Path folder = getFolder(socket.view());
  while (inotify_add_watch(changes, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0 &&
         folder.view() != "/") {
    folder = getFolder(folder.view());
  }
  constexpr int kQuickTries = 50;
  int wait = -1;
  if (access(socket.c_str(), F_OK) == 0) {
    wait = quickTries < kQuickTries ? 100 : kBusRetryMilliseconds;
    ++quickTries;
  }
  pollfd waited[] = {{changes, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
  while (poll(waited, 2, wait) < 0 && errno == EINTR) {
  }
  close(changes);
  return !signals.ending();
}

// How long sd-bus may wait before its next deadline, in poll's milliseconds: forever without one.
int getWait(sd_bus* bus) {
  std::uint64_t deadline = UINT64_MAX;
  sd_bus_get_timeout(bus, &deadline);
  if (deadline == UINT64_MAX) return -1;
  const std::uint64_t now = static_cast<std::uint64_t>(getMilliseconds()) * 1000u;
  return deadline <= now ? 0 : static_cast<int>((deadline - now + 999u) / 1000u);
}

// Follows the profile until a signal ends it: 0, the record removed; 1 where it cannot start.
int followProfiles(const char* reader) {
  Signals signals;
  if (!signals.open()) {
    std::fprintf(stderr, "gma950clock-profile: cannot read signals: %s\n", std::strerror(errno));
    return 1;
  }
  openlog("gma950clock", 0, LOG_USER);
  BusEffects effects(reader, signals);
  // None is known until a service says: a record left by a follower that did not end cleanly goes.
  effects.recordProfile(nullptr);
  Follower follower(effects);
  ServiceHandle handles[] = {{&follower, ProfileService::kHadess}, {&follower, ProfileService::kUPower}};
  const Path socket = getSystemBusSocket();
  int quickTries = 0;
  // Why the bus could not be had, logged once until the follower is on it again.
  BoundedText<319> failureLogged;
  while (!signals.ending()) {
    sd_bus* bus = nullptr;
    char failure[320];
    if (connectToSystemBus(&bus, handles, socket, failure) < 0) {
      if (failureLogged.view() != failure) effects.log(failure);
      failureLogged.assign(failure);
      waitForBus(socket, signals, quickTries);
      continue;
    }
    quickTries = 0;
    failureLogged.assign({});
    effects.setBus(bus, handles);
    // The signals are looked at before each message and each run of the reader, however many
    // wait.
    bool worked = true;
    while (!signals.ending()) {
      const int processed = sd_bus_process(bus, nullptr);
      if (processed < 0) break;
      if (processed > 0) {
        worked = true;
        continue;
      }
      if (effects.takePendingApply()) {
        effects.apply();
        continue;
      }
      // What the work took goes back before it idles, however long.
      if (worked) giveBackIdleMemory();
      worked = false;
      pollfd waited[] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                         {signals.fd(), POLLIN, 0}};
      if (poll(waited, 2, getWait(bus)) < 0 && errno != EINTR) break;
    }
    effects.setBus(nullptr, handles);
    sd_bus_flush_close_unref(bus);
    if (!signals.ending()) follower.onBusLost();
  }
  effects.recordProfile(nullptr);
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
