// SPDX-License-Identifier: GPL-2.0-or-later
// gma950clockd: the resident service that keeps the GMA 950's core clock at the speed chosen for
// it, from boot on and after every wake, as the power source and the desktop's power profile
// change and as the speed file is edited: `auto` follows the speed file, as the one-shot roads
// do; 400, 250 or 200 keeps that speed whatever the source. It applies each in its own process,
// through its writer, which alone holds the descriptor of the kernel's configuration file of
// 00:02.0 and can write nothing but register 0xF0. It writes once per change, and nothing where
// the register holds the speed already.
//
// Usage: gma950clockd auto|400|250|200
//        gma950clockd --store-config   (the unit's privileged first step, before systemd 253)
//
// Under systemd, gma950clock@INSTANCE.service runs it without a single capability: systemd opens
// the configuration file for it (OpenFile=, or before systemd 253 the unit's privileged first
// step leaves one in systemd's store of descriptors) and the socket of
// udev's events (ListenNetlink=), and it tells systemd it is ready once the first setting is made.
// Elsewhere its init starts it as root: it opens both itself, then drops every capability and
// sets no_new_privs before it reads any input. It hears each wake from the kernel (its clock
// jumps), then from the sleep hooks, which have the speed file's reader wake it (SIGUSR1), and
// from logind or elogind (PrepareForSleep): the first writes, the others find the speed set;
// udev's events of the power supplies that the package's rules tag; the profile services on the
// system bus; and the speed file's changes (inotify), or SIGHUP. It ends on SIGTERM, SIGINT or
// SIGQUIT. Its lines go to the journal under systemd, to the system log elsewhere.
// GMA950CLOCK_DEFAULTS, GMA950CLOCK_CONFIG, GMA950CLOCK_POWER_SUPPLIES, GMA950CLOCK_RUN,
// GMA950CLOCK_LOG_SOCKET and GMA950CLOCK_KMSG override six paths, for testing.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "clock/clock_register.h"
#include "clock/gma950.h"
#include "daemon/register_writer.h"
#include "daemon/system_bus.h"
#include "daemon/udev_events.h"
#include "policy/choice.h"
#include "policy/idle_memory.h"
#include "policy/resident_service.h"
#include "policy/system_log.h"

namespace gma950clock {
namespace {

// Why it applies the speed as it starts; said even where the register holds the speed already.
constexpr char kStarted[] = "the service started";

// gma950clock@NAME.service runs it with NAME, whatever the administrator enabled.
// Exit statuses beyond 0 and 1 (a failure at run time, which an init may mend by starting it
// again): what starting it again cannot mend.
constexpr int kExitNoSuchInstance = 2;
constexpr int kExitAnotherRuns = 3;
constexpr int kExitNoGma950 = 4;

constexpr const char* kRefusal =
    "gma950clockd: %s is neither a speed nor auto; use gma950clock@400, @250, @200 or @auto\n";

const char* fromEnvironment(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

struct Paths {
  const char* speedFile = fromEnvironment("GMA950CLOCK_DEFAULTS", GMA950CLOCK_SPEED_FILE);
  const char* config = fromEnvironment("GMA950CLOCK_CONFIG", kGma950ConfigFile);
  const char* supplies = fromEnvironment("GMA950CLOCK_POWER_SUPPLIES", kPowerSupplies);
  // The service's own folder in /run: its lock, which the speed file's reader tells it runs by,
  // and the profile it follows, which the reader's status names.
  const char* run = fromEnvironment("GMA950CLOCK_RUN", kServiceFolder);
  const char* logSocket = fromEnvironment("GMA950CLOCK_LOG_SOCKET", "/dev/log");
  const char* kmsg = fromEnvironment("GMA950CLOCK_KMSG", "/dev/kmsg");
};

// The signals it takes, read in turn from a file descriptor.
int openSignals() {
  sigset_t taken;
  sigemptyset(&taken);
  for (int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGCHLD, SIGPIPE}) sigaddset(&taken, signal);
  sigprocmask(SIG_BLOCK, &taken, nullptr);
  return signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The kernel cancels a timer of CLOCK_REALTIME armed with TFD_TIMER_CANCEL_ON_SET whenever the
// clock is set, and at every resume, as the clock then jumps by the time slept: the service hears
// the wake as soon as user space runs again, before any sleep hook or logind's word. The time
// slept so far, CLOCK_BOOTTIME's lead over CLOCK_MONOTONIC, tells a wake from a clock set by hand
// or by NTP; either way the speed is applied, which writes nothing where the register holds it.
class ClockJumps {
 public:
  ClockJumps() : fd_(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK)), slept_(getSlept()) { arm(); }
  ~ClockJumps() {
    if (fd_ >= 0) close(fd_);
  }
  ClockJumps(const ClockJumps&) = delete;
  ClockJumps& operator=(const ClockJumps&) = delete;

  int fd() const { return fd_; }
  // Once the descriptor polled readable: why the clock jumped.
  const char* why() {
    std::uint64_t expirations = 0;
    while (read(fd_, &expirations, sizeof expirations) > 0) {
    }
    arm();
    const long long slept = getSlept();
    // The two clocks are read one after the other: a few microseconds between them are no sleep.
    const bool woke = slept - slept_ > 10'000'000;
    slept_ = slept;
    return woke ? "the machine woke up" : "the system clock was set";
  }

 private:
  static long long getSlept() {
    timespec monotonic = {}, boot = {};
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    return (static_cast<long long>(boot.tv_sec) - monotonic.tv_sec) * 1'000'000'000 + (boot.tv_nsec - monotonic.tv_nsec);
  }
  // Due when no machine of this kind runs any more (2038, which a 32-bit time_t still holds).
  void arm() {
    if (fd_ < 0) return;
    itimerspec due = {};
    due.it_value.tv_sec = INT32_MAX;
    timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &due, nullptr);
  }

  int fd_;
  long long slept_;
};

// Tells systemd MESSAGE, where systemd asked to be told ($NOTIFY_SOCKET), with the descriptor FD
// where there is one. False where it could not be sent.
bool notifySystemd(std::string_view message, int fd = -1) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (socketPath == nullptr || socketPath[0] == '\0' || std::strlen(socketPath) >= sizeof(sockaddr_un::sun_path)) {
    return false;
  }
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath);
  // An abstract socket's name starts with a NUL, which the variable writes as "@".
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (notify < 0) return false;
  iovec text = {const_cast<char*>(message.data()), message.size()};
  msghdr sent = {};
  sent.msg_name = &address;
  sent.msg_namelen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(socketPath));
  sent.msg_iov = &text;
  sent.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    sent.msg_control = control;
    sent.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&sent);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof(int));
  }
  const bool done = sendmsg(notify, &sent, MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
  close(notify);
  return done;
}

// Drops every capability it holds, for good, and any way of gaining one: started as root, it has
// what it needs open by now.
void dropPrivileges() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
  bool holdsAny = syscall(SYS_capget, &header, held) != 0;
  for (const __user_cap_data_struct& set : held) holdsAny = holdsAny || set.effective || set.permitted || set.inheritable;
  // systemd's service holds none, and its filter counts capset among the privileged calls.
  if (holdsAny) {
    for (int capability = 0; capability <= CAP_LAST_CAP; ++capability) prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    syscall(SYS_capset, &header, none);
  }
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

class Service {
 public:
  Service(const Paths& paths, unsigned fixed) : paths_(paths), fixed_(fixed) {}

  int run();

  // Lines for the log: the journal, where systemd connected standard error to it; the system log
  // elsewhere.
  void log(std::string_view text) {
    if (std::getenv("JOURNAL_STREAM") != nullptr) {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fputc('\n', stderr);
      std::fflush(stderr);
    } else {
      writeToLog({paths_.logSocket, paths_.kmsg, 0}, text, -1);
    }
  }
  // A fault, logged once until another comes, or none.
  void fault(std::string_view text) {
    if (lastFault_ != text) log(text);
    lastFault_.assign(text);
  }

  void onProfile(const char* profile) {
    profile_.assign(profile != nullptr ? profile : "");
    BoundedText<319> failure;
    BoundedText<300> record;
    record.appendf("%s/active-profile", paths_.run);
    if (!writeProfileRecord(record.c_str(), profile, failure)) log(failure.view());
  }
  void onResume() { apply("the machine woke up"); }
  void apply(const char* why);
  // Why the speed is what it is: the service's own, or the speed file's choice.
  void describeWhy(const Choice& choice, Line& said) const;

 private:
  bool takeLock();
  bool takeDescriptors(int& config, int& events);
  void readSpeedFile();
  bool handleSignals();
  void handleSpeedFileChanges();

  const Paths& paths_;
  // Until the start's own write, what the bus says is noted, not applied.
  bool started_ = false;
  const unsigned fixed_;
  RegisterWriter writer_;
  Speeds speeds_;
  bool speedsUsable_ = false;
  Problem speedsProblem_;
  ProfileName profile_;
  BoundedText<Problem::kCapacity + 64> lastFault_;
  int signals_ = -1;
  int speedFileWatch_ = -1;
  bool ending_ = false;
};

// One service at a time: the lock in its folder, held while it runs, with its process id in it.
bool Service::takeLock() {
  mkdir(paths_.run, 0755);
  BoundedText<300> path;
  path.appendf("%s/lock", paths_.run);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    BoundedText<400> line;
    line.appendf("gma950clockd: cannot take %s: %s", path.c_str(),
                 errno == EWOULDBLOCK ? "another gma950clockd runs" : std::strerror(errno));
    log(line.view());
    return false;
  }
  char pid[24];
  const int length = std::snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, static_cast<std::size_t>(length), 0) != length) return false;
  return true;
}

// What systemd passed ($LISTEN_FDS from 3 on, for this process): the configuration file, and the
// socket of udev's events; what it did not pass is opened here, as root.
bool Service::takeDescriptors(int& config, int& events) {
  config = events = -1;
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  if (pid != nullptr && count != nullptr && std::strtol(pid, nullptr, 10) == getpid()) {
    for (int fd = 3; fd < 3 + std::atoi(count); ++fd) {
      struct stat file {};
      if (fstat(fd, &file) != 0) continue;
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      if (S_ISSOCK(file.st_mode)) {
        events = fd;
      } else {
        config = fd;
      }
    }
  }
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (config < 0) config = open(paths_.config, O_RDWR | O_CLOEXEC);
  if (config < 0) {
    BoundedText<400> line;
    line.appendf("gma950clockd: cannot open %s: %s", paths_.config,
                 errno == ENOENT ? "the kernel lists no PCI device 00:02.0" : std::strerror(errno));
    log(line.view());
    return false;
  }
  events = openUdevEvents(events);
  if (events < 0) log("gma950clockd: cannot hear udev's events: the power source is followed at each wake only");
  return true;
}

void Service::readSpeedFile() {
  speedsUsable_ = gma950clock::readSpeedFile(paths_.speedFile, speeds_, speedsProblem_);
}

// Sets the speed chosen now, where the register does not hold it.
void Service::apply(const char* why) {
  if (!started_) return;
  Choice choice = {fixed_, SpeedVariable::kAny, PowerSource::kMains, ProfileName(profile_.view())};
  Problem problem;
  if (fixed_ == 0) {
    if (!speedsUsable_) {
      fault(speedsProblem_.view());
      return;
    }
    PowerSource source = PowerSource::kMains;
    if (!readPowerSource(paths_.supplies, source, problem)) {
      fault(problem.view());
      return;
    }
    choice = choose(speeds_, source, profile_.view());
    if (choice.speed == 0) {
      lastFault_.clear();
      return;
    }
  }
  WriterAnswer answer;
  if (!writer_.read(answer) || answer.read == 0) {
    BoundedText<400> line;
    line.appendf("gma950clockd: cannot read register 0xF0: %s", std::strerror(answer.error));
    fault(line.view());
    return;
  }
  const ClockSetting* held = findClockSettingByRegisterValue(answer.before);
  if (held != nullptr && held->megahertz == choice.speed) {
    lastFault_.clear();
    // Said at its start alone, so that its status tells what it found where it wrote nothing.
    if (why == kStarted) {
      Line said;
      said.appendf("gma950clockd: %s: register 0xF0 holds %x already; ", why,
                   static_cast<unsigned>(answer.before ^ kReportMask));
      describeWhy(choice, said);
      log(said.view());
    }
    return;
  }
  unsigned index = 0;
  while (index < kClockSettings.size() && kClockSettings[index].megahertz != choice.speed) ++index;
  if (!writer_.write(index, answer)) {
    fault("gma950clockd: its writer is gone");
    ending_ = true;
    return;
  }
  Line said;
  if (static_cast<WriteFailure>(answer.failure) == WriteFailure::kNone) {
    lastFault_.clear();
    said.appendf("Done - GMA 950 should now be running at a speed of %u MHz\n", choice.speed);
  } else {
    said.appendf("gma950clockd: cannot write register 0xF0: %s; %s\n", std::strerror(answer.error),
                 static_cast<WriteFailure>(answer.failure) == WriteFailure::kIntermediate
                     ? "nothing was changed"
                     : "the value read before was written back");
  }
  // Masked, as the program reports it.
  said.appendf("gma950clockd: %s: register 0xF0 was %x, is %x; ", why, static_cast<unsigned>(answer.before ^ kReportMask),
               static_cast<unsigned>(answer.after ^ kReportMask));
  describeWhy(choice, said);
  log(said.view());
}

void Service::describeWhy(const Choice& choice, Line& said) const {
  if (fixed_ != 0) {
    said.appendf("the service's speed is %u MHz", fixed_);
  } else {
    said.append(tail(describeChoice(choice).view(), std::string_view("gma950clock: ").size()));
  }
}

// Reads what signals came: false once one says to end.
bool Service::handleSignals() {
  signalfd_siginfo info;
  while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    switch (info.ssi_signo) {
      case SIGHUP:
        readSpeedFile();
        apply("it was told to read the speed file again");
        break;
      case SIGUSR1:
        apply("a sleep hook or an init's start asked");
        break;
      case SIGCHLD:
        log("gma950clockd: its writer ended");
        ending_ = true;
        break;
      case SIGPIPE:
        break;
      default:
        ending_ = true;
        break;
    }
  }
  return !ending_;
}

void Service::handleSpeedFileChanges() {
  alignas(inotify_event) char changes[4096];
  bool ours = false;
  const std::string_view file = paths_.speedFile;
  const std::string_view name = tail(file, file.rfind('/') + 1);
  for (ssize_t length; (length = read(speedFileWatch_, changes, sizeof changes)) > 0;) {
    for (ssize_t at = 0; at < length;) {
      const auto* change = reinterpret_cast<const inotify_event*>(changes + at);
      ours = ours || (change->len > 0 && name == change->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + change->len);
    }
  }
  if (!ours) return;
  readSpeedFile();
  apply("the speed file changed");
}

int Service::run() {
  signals_ = openSignals();
  if (signals_ < 0) return 1;
  if (!takeLock()) return kExitAnotherRuns;
  // A predecessor killed outright left the profile it followed (systemd keeps the folder when it
  // starts the service again): none is followed until the bus says.
  BoundedText<300> record;
  record.appendf("%s/active-profile", paths_.run);
  const bool predecessorFollowedOne = access(record.c_str(), F_OK) == 0;
  onProfile(nullptr);
  int config = -1, events = -1;
  if (!takeDescriptors(config, events)) return kExitNoGma950;
  const bool started = writer_.start(config);
  close(config);
  if (!started) {
    log("gma950clockd: cannot start its writer");
    return 1;
  }
  dropPrivileges();
  WriterAnswer answer;
  if (!writer_.read(answer) || answer.read == 0 || !isGma950(answer.identity)) {
    BoundedText<400> line;
    if (answer.read == 0) {
      line.appendf("gma950clockd: cannot read register 0xF0 of %s: %s", paths_.config, std::strerror(answer.error));
    } else {
      line.appendf("gma950clockd: PCI 00:02.0 is %04x:%04x, not an Intel(R) GMA 950", answer.identity & 0xFFFFu,
                   answer.identity >> 16);
    }
    log(line.view());
    return kExitNoGma950;
  }
  // The speed file's folder: editors and package managers put a new file in place of the old.
  BoundedText<300> folder(head(paths_.speedFile, std::string_view(paths_.speedFile).rfind('/')));
  speedFileWatch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fixed_ == 0 && speedFileWatch_ >= 0) {
    inotify_add_watch(speedFileWatch_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM);
  }
  readSpeedFile();
  const BusEvents busEvents = {
      this, [](void* service, const char* profile) { static_cast<Service*>(service)->onProfile(profile); },
      [](void* service) { static_cast<Service*>(service)->apply("the power profile changed"); },
      [](void* service) { static_cast<Service*>(service)->onResume(); },
      [](void* service, const char* line) {
        BoundedText<400> said;
        said.appendf("gma950clockd: %s", line);
        static_cast<Service*>(service)->log(said.view());
      }};
  SystemBus bus(busEvents);
  // Started again where a predecessor followed a profile, it asks for the profile in force before
  // it writes, so that its first write is the one that stays: a second at most, where the bus is
  // slow. At boot there is none to ask for yet, and the speed is set at once.
  if (predecessorFollowedOne) bus.awaitAnswers(1000);
  started_ = true;
  ClockJumps clockJumps;
  apply(kStarted);
  notifySystemd("READY=1");
  for (bool worked = true; handleSignals();) {
    if (worked) giveBackIdleMemory();
    pollfd waited[] = {{signals_, POLLIN, 0}, {events, POLLIN, 0}, {speedFileWatch_, POLLIN, 0},
                       {bus.fd(), bus.events(), 0}, {clockJumps.fd(), POLLIN, 0}};
    if (poll(waited, 5, bus.timeout()) < 0 && errno != EINTR) break;
    worked = false;
    if ((waited[4].revents & POLLIN) != 0) {
      apply(clockJumps.why());
      worked = true;
    }
    if ((waited[1].revents & POLLIN) != 0) {
      if (receiveUdevEvents(events)) apply("a power supply changed");
      worked = true;
    }
    if ((waited[2].revents & POLLIN) != 0) {
      handleSpeedFileChanges();
      worked = true;
    }
    worked = bus.process() || worked;
  }
  onProfile(nullptr);
  return 0;
}

// Before systemd 253's OpenFile=, the unit's privileged first step opens the configuration file
// and leaves it in systemd's store of descriptors, which hands it to the service as it starts. A
// sysfs file polls with an error: systemd must not watch it there (it would drop it), nor in a
// socket unit (ListenSpecial= would fail the socket).
int storeConfigFile(const char* path) {
  const int config = open(path, O_RDWR | O_CLOEXEC);
  if (config < 0) {
    // The service, which opens it in vain, says why.
    return 0;
  }
  notifySystemd("FDSTOREREMOVE=1\nFDNAME=config");
  if (!notifySystemd("FDSTORE=1\nFDNAME=config\nFDPOLL=0", config)) {
    std::fprintf(stderr, "gma950clockd: cannot hand %s to systemd: %s\n", path, std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace gma950clock

int main(int argc, char* argv[]) {
  unsigned fixed = 0;
  const std::string_view instance = argc == 2 ? argv[1] : "";
  const gma950clock::Paths paths;
  if (instance == "--store-config") return gma950clock::storeConfigFile(paths.config);
  for (const gma950clock::ClockSetting& setting : gma950clock::kClockSettings) {
    if (instance == setting.argument) fixed = setting.megahertz;
  }
  if (fixed == 0 && instance != "auto") {
    std::fprintf(stderr, gma950clock::kRefusal, argc == 2 ? argv[1] : "nothing");
    return gma950clock::kExitNoSuchInstance;
  }
  gma950clock::Service service(paths, fixed);
  return service.run();
}
