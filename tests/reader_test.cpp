// SPDX-License-Identifier: GPL-2.0-or-later
// The speed file's reader as its callers run it, against a stand-in for the program, temporary
// speed files, power supplies and configuration files of 00:02.0, a system log's socket of the
// test's own and a file for the kernel's log: with which speed (if any) the program is started,
// what is logged where, when the work is left to the resident service, the status, and 1.8's
// condition and last step of gma950clock@auto.service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

std::string readWhole(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// The kernel's configuration file of 00:02.0 holding IDENTITY at 0x00 and VALUE at 0xF0; "header"
// for one the kernel shows only 64 bytes of; empty for no such device.
std::string configSpace(std::uint32_t identity, std::uint32_t value) {
  std::string bytes(256, '\0');
  for (int at = 0; at < 4; ++at) {
    bytes[at] = static_cast<char>(identity >> 8 * at);
    bytes[0xF0 + at] = static_cast<char>(value >> 8 * at);
  }
  return bytes;
}
const std::uint32_t kGma950 = 0x27AE8086u;
const std::string kPowerOn = configSpace(kGma950, 0x34640530u);
const std::string kSet400 = configSpace(kGma950, 0x34640533u);
const std::string kSet250 = configSpace(kGma950, 0x34640531u);
const std::string kSet200 = configSpace(kGma950, 0x34640534u);
const std::string kHeader = configSpace(kGma950, 0).substr(0, 64);

struct Outcome {
  int status;
  std::string out;  // standard output, then what came on standard error
};

class ReaderRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gma950clock-reader-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The program notes its arguments, prints STANDIN_OUTPUT (stdout) and STANDIN_ERROR (stderr)
    // and exits with STANDIN_STATUS; with STANDIN_SETS it takes a moment, then leaves the register
    // as the real one would. Like dpkg, it refuses to start without PATH.
    writeFile(dir_ + "/program",
              "#!/bin/sh\n[ -n \"${PATH+set}\" ] || { echo 'PATH is not set' >&2; exit 2; }\n"
              "echo \"$#:$*\" >>" + dir_ + "/started\n"
              "[ -z \"${STANDIN_SETS:-}\" ] || { sleep 1; cp " + dir_ + "/config.$1 " + dir_ + "/config; }\n"
              "printf '%b' \"${STANDIN_OUTPUT:-}\"\nprintf '%b' \"${STANDIN_ERROR:-}\" >&2\nexit \"${STANDIN_STATUS:-0}\"\n",
              0755);
    for (const auto& [speed, config] : {std::pair{"400", kSet400}, {"250", kSet250}, {"200", kSet200}}) {
      writeFile(dir_ + "/config." + speed, config);
    }
    listen();
    ASSERT_EQ(mkdir((dir_ + "/supplies").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/systemd").c_str(), 0755), 0);
  }
  void TearDown() override {
    if (log_ >= 0) close(log_);
    if (!dir_.empty()) {
      EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
  }

  // A log daemon's socket at log.socket, until quiet() closes it (the file stays).
  void listen() {
    log_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (dir_ + "/log.socket").c_str());
    unlink(address.sun_path);
    ASSERT_EQ(bind(log_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  void quiet() {
    close(log_);
    log_ = -1;
  }
  // What reached the system log since it was asked last: "TAG: LINE" a line, the priority and the
  // stamp taken off.
  std::string syslog() {
    std::string lines;
    char entry[8192];
    for (ssize_t length; log_ >= 0 && (length = recv(log_, entry, sizeof entry, 0)) > 0;) {
      std::string text(entry, static_cast<std::size_t>(length));
      EXPECT_EQ(text.substr(0, 4), "<13>") << text;
      lines += text.substr(text.find(' ', 11) + 1) + "\n";
    }
    return lines;
  }

  // The power supplies as words NAME=TYPE[:ONLINE_OR_SCOPE]: `online` for an adapter, `scope` for
  // a battery.
  void supplies(const std::string& words) {
    EXPECT_EQ(std::system(("rm -rf '" + dir_ + "/supplies' && mkdir '" + dir_ + "/supplies'").c_str()), 0);
    std::istringstream list(words);
    for (std::string word; list >> word;) {
      const std::string supply = dir_ + "/supplies/" + word.substr(0, word.find('='));
      const std::string kind = word.substr(word.find('=') + 1);
      mkdir(supply.c_str(), 0755);
      writeFile(supply + "/type", kind.substr(0, kind.find(':')) + "\n");
      if (kind.find(':') != std::string::npos) {
        writeFile(supply + (kind.rfind("Battery", 0) == 0 ? "/scope" : "/online"), kind.substr(kind.find(':') + 1) + "\n");
      }
    }
  }
  void speeds(const std::string& text) { writeFile(dir_ + "/defaults", text); }
  void config(const std::string& bytes) {
    unlink((dir_ + "/config").c_str());
    if (!bytes.empty()) writeFile(dir_ + "/config", bytes);
  }
  void profile(const std::string& name) {
    unlink((dir_ + "/profile").c_str());
    if (!name.empty()) writeFile(dir_ + "/profile", name + "\n");
  }
  void chosen(const std::string& noted) {
    unlink((dir_ + "/chosen").c_str());
    if (noted != "MISSING") writeFile(dir_ + "/chosen", noted + "\n");
  }
  std::string noted() { return readWhole(dir_ + "/chosen"); }
  // What the program was started with since it was asked last, "1:400" a run.
  std::string started() {
    const std::string runs = readWhole(dir_ + "/started");
    unlink((dir_ + "/started").c_str());
    return runs;
  }
  std::string kmsg() {
    const std::string lines = readWhole(dir_ + "/kmsg");
    unlink((dir_ + "/kmsg").c_str());
    return lines;
  }

  std::vector<std::string> environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> entries = {
        "PATH=" + dir_ + ":/usr/bin:/bin",
        "GMA950CLOCK_DEFAULTS=" + dir_ + "/defaults",
        "GMA950CLOCK_PROGRAM=" + dir_ + "/program",
        "GMA950CLOCK_CONFIG=" + dir_ + "/config",
        "GMA950CLOCK_POWER_SUPPLIES=" + dir_ + "/supplies",
        "GMA950CLOCK_LOG_SOCKET=" + dir_ + "/log.socket",
        "GMA950CLOCK_KMSG=" + dir_ + "/kmsg",
        "GMA950CLOCK_LOCK=" + dir_ + "/lock",
        "GMA950CLOCK_CHOSEN=" + dir_ + "/chosen",
        "GMA950CLOCK_PROFILE=" + dir_ + "/profile",
        "GMA950CLOCK_SYSTEMD=" + dir_ + "/no-systemd",
        "GMA950CLOCK_RUN=" + dir_ + "/no-service",
        "GMA950CLOCK_LOG_WAIT=0",
    };
    for (const std::string& entry : extra) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      for (std::string& present : entries) {
        if (present.rfind(name, 0) == 0) present.clear();
      }
      entries.push_back(entry);
    }
    return entries;
  }

  // Starts the reader with OPTIONS and the environment, the changes EXTRA (NAME=VALUE) made.
  pid_t start(const std::vector<std::string>& options, const std::vector<std::string>& extra = {},
              const char* reader = READER_PROGRAM) {
    std::vector<std::string> words = {reader};
    words.insert(words.end(), options.begin(), options.end());
    const std::vector<std::string> entries = environment(extra);
    const std::string output = dir_ + "/output";
    const pid_t child = fork();
    if (child == 0) {
      const int said = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(said, STDOUT_FILENO);
      dup2(said, STDERR_FILENO);
      std::vector<char*> argv, envp;
      for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
      argv.push_back(nullptr);
      for (const std::string& entry : entries) {
        if (!entry.empty()) envp.push_back(const_cast<char*>(entry.c_str()));
      }
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return child;
  }
  static int wait(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  Outcome run(const std::vector<std::string>& options, const std::vector<std::string>& extra = {}) {
    const int status = wait(start(options, extra));
    return {status, readWhole(dir_ + "/output")};
  }

  std::string dir_;
  int log_ = -1;
};

const std::string kBoth = "GMA950CLOCK_SPEED_ON_AC=400\nGMA950CLOCK_SPEED_ON_BAT=200\n";
const std::string kProfiles =
    "GMA950CLOCK_SPEED_ON_AC=400\nGMA950CLOCK_SPEED_ON_BAT=250\nGMA950CLOCK_SPEED_ON_SAV=200\nGMA950CLOCK_SPEED_ON_PRF=400\n";
const std::string kPlugged = "AC=Mains:1 BAT0=Battery";
const std::string kUnplugged = "AC=Mains:0 BAT0=Battery";

// A run as the callers without systemd make it: the option, the speed file, the supplies, the
// register, the profile noted; what the program was started with, the status, and what reached
// the system log.
struct ApplyRow {
  const char* name;
  const char* option;
  std::string speeds;
  std::string supplies;
  std::string config;
  const char* profile;
  std::string started;
  int status;
  std::string logged;
};
void PrintTo(const ApplyRow& row, std::ostream* out) { *out << row.name; }

class Applying : public ReaderRuns, public ::testing::WithParamInterface<ApplyRow> {};

TEST_P(Applying, StartsTheProgramOnlyWhereTheRegisterNeedsIt) {
  const ApplyRow& row = GetParam();
  speeds(row.speeds);
  supplies(row.supplies);
  config(row.config);
  profile(row.profile);
  std::vector<std::string> options;
  if (*row.option != '\0') options.push_back(row.option);
  const Outcome outcome = run(options);
  EXPECT_EQ(started(), row.started);
  EXPECT_EQ(outcome.status, row.status);
  std::string logged = row.logged;
  for (std::size_t at; (at = logged.find("$DIR")) != std::string::npos;) logged.replace(at, 4, dir_);
  EXPECT_EQ(syslog(), logged);
  EXPECT_EQ(outcome.out, "");
}

const std::string kNoSpeed = "gma950clock: $DIR/defaults sets no GMA950CLOCK_SPEED; it must be 400, 250 or 200\n";

INSTANTIATE_TEST_SUITE_P(
    WithoutSystemd, Applying,
    ::testing::Values(
        ApplyRow{"ASpeed", "", "GMA950CLOCK_SPEED=400\n", "", kPowerOn, "", "1:400\n", 0, ""},
        ApplyRow{"NoSpeedFile", "", "", "", kPowerOn, "", "", 0, ""},
        ApplyRow{"NoSpeedFileForAnEnabledService", "--required", "", "", kPowerOn, "", "", 1, kNoSpeed},
        ApplyRow{"NoneForTheSourceForAnEnabledService", "--required", "GMA950CLOCK_SPEED_ON_AC=400\n", kUnplugged,
                 kPowerOn, "", "", 0, ""},
        ApplyRow{"NotASpeed", "", "GMA950CLOCK_SPEED=300\n", "", kPowerOn, "", "", 1,
                 "gma950clock: $DIR/defaults: cannot use 'GMA950CLOCK_SPEED=300'; GMA950CLOCK_SPEED must be 400, "
                 "250 or 200\n"},
        ApplyRow{"TheSourcesSpeed", "--event", kBoth, kUnplugged, kPowerOn, "", "1:200\n", 0, ""},
        ApplyRow{"TheRegisterHoldsIt", "--event", kBoth, kUnplugged, kSet200, "", "", 0, ""},
        ApplyRow{"ItHoldsTheOtherSources", "--event", kBoth, kPlugged, kSet200, "", "1:400\n", 0, ""},
        ApplyRow{"TheProfilesSpeed", "--event", kProfiles, kPlugged, kSet400, "power-saver", "1:200\n", 0, ""},
        ApplyRow{"TheRegisterNotShownTheProgramSaysWhy", "", kBoth, kPlugged, kHeader, "", "1:400\n", 0, ""},
        ApplyRow{"NoGma950TheProgramSaysWhy", "", kBoth, kPlugged, configSpace(0x11111234u, 0x34640533u), "",
                 "1:400\n", 0, ""},
        ApplyRow{"NoDevice002TheProgramSaysWhy", "", kBoth, kPlugged, "", "", "1:400\n", 0, ""},
        ApplyRow{"AProfileRecordOfNonsense", "", kBoth, kPlugged, kPowerOn, "power\x01saver", "", 1,
                 "gma950clock: $DIR/profile: cannot use it: it notes no power profile but 'power?saver'\n"}),
    [](const ::testing::TestParamInfo<ApplyRow>& info) { return std::string(info.param.name); });

// The program's report reaches the system log a line an entry, blank lines left out, standard
// output and error in the order printed; the status is the program's.
TEST_F(ReaderRuns, LogsTheProgramsReportLineByLine) {
  speeds("GMA950CLOCK_SPEED=200\n");
  config(kPowerOn);
  const std::vector<std::string> report = {"STANDIN_STATUS=1",
                                           "STANDIN_OUTPUT=\\nHacking hardware registers now...\\n\\n",
                                           "STANDIN_ERROR=gma950clock: refused\\n"};
  const std::string lines = "Hacking hardware registers now...\ngma950clock: refused\n";
  EXPECT_EQ(run({}, report).status, 1);
  EXPECT_EQ(syslog(), "gma950clock: Hacking hardware registers now...\ngma950clock: gma950clock: refused\n");
  // Where no log daemon listens, the kernel's log has it, a record a line; where not even that
  // can be written, standard error.
  quiet();
  std::vector<std::string> none = report;
  none.push_back("GMA950CLOCK_LOG_SOCKET=" + dir_ + "/no.socket");
  for (const std::vector<std::string>& unheard : {report, none}) {
    const Outcome outcome = run({}, unheard);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(kmsg(), "<5>gma950clock: Hacking hardware registers now...\n<5>gma950clock: gma950clock: refused\n");
    EXPECT_EQ(outcome.out, "");
  }
  none.push_back("GMA950CLOCK_KMSG=/proc/none");
  const Outcome outcome = run({}, none);
  EXPECT_EQ(outcome.out, "gma950clock: Hacking hardware registers now...\ngma950clock: gma950clock: refused\n");
  EXPECT_EQ(started(), "1:200\n1:200\n1:200\n1:200\n");
}

// Early at boot, before the log daemon starts, the report waits for it, and reaches the system
// log (not the kernel's, which rsyslog as Debian sets it up drops) once the daemon listens; so it
// does when the caller hung up its process group as it ended (sudo zzz, ssh -t host
// /etc/init.d/gma950clock restart). The lines that wait hold up no other caller's turn.
TEST_F(ReaderRuns, TheReportWaitsForTheLogDaemon) {
  speeds("GMA950CLOCK_SPEED=200\n");
  quiet();
  for (bool hangUp : {false, true}) {
    config(kPowerOn);
    unlink((dir_ + "/log.socket").c_str());
    const std::vector<std::string> later = {"GMA950CLOCK_LOG_WAIT=10", "STANDIN_OUTPUT=set\\n"};
    if (hangUp) {
      const pid_t child = fork();
      if (child == 0) {
        setpgid(0, 0);
        const pid_t reader = start({}, later);
        wait(reader);
        kill(0, SIGHUP);
        _exit(0);
      }
      wait(child);
    } else {
      EXPECT_EQ(run({}, later).status, 0);
    }
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"--event"}).status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5)) << "hung up: " << hangUp;
    listen();
    std::string logged;
    for (int tries = 0; tries < 100 && logged.empty(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      logged = syslog();
    }
    EXPECT_EQ(logged, "gma950clock: set\n") << "hung up: " << hangUp;
    EXPECT_EQ(kmsg(), "") << "hung up: " << hangUp;
    quiet();
  }
}

// A wake's hook and udev's event for an adapter unplugged during the sleep run the reader at
// once: the program runs once, and the second finds the speed set. A caller held back while the
// source changes chooses on its turn, from the source as it is then.
TEST_F(ReaderRuns, CallersTakeTurns) {
  speeds(kBoth);
  supplies(kUnplugged);
  config(kPowerOn);
  const pid_t first = start({}, {"STANDIN_SETS=1"});
  const pid_t second = start({"--event"}, {"STANDIN_SETS=1"});
  wait(first);
  wait(second);
  EXPECT_EQ(started(), "1:200\n");
  for (const auto& [before, after, speed, set] :
       {std::tuple{kUnplugged, kPlugged, "400", kSet400}, {kPlugged, kUnplugged, "200", kSet200}}) {
    supplies(before);
    config(kPowerOn);
    const int lock = open((dir_ + "/lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const pid_t held = start({"--event"}, {"STANDIN_SETS=1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    supplies(after);
    close(lock);
    wait(held);
    EXPECT_EQ(started(), std::string("1:") + speed + "\n");
    EXPECT_EQ(readWhole(dir_ + "/config"), set);
  }
}

// Events log a speed file it cannot use once, not at every plug: again only once what is wrong
// changed, or after it was mended. A wake's hook logs it at every wake. Each row is one more run:
// the option, the speed file, and how many lines it logged.
TEST_F(ReaderRuns, AFaultIsLoggedOncePerFault) {
  config(kPowerOn);
  supplies(kPlugged);
  const std::vector<std::tuple<const char*, const char*, int>> runs = {
      {"--event", "GMA950CLOCK_SPEED_ON_AC=4OO\n", 1}, {"--event", "GMA950CLOCK_SPEED_ON_AC=4OO\n", 0},
      {"", "GMA950CLOCK_SPEED_ON_AC=4OO\n", 1},        {"--event", "GMA950CLOCK_SPEED_ON_AC=4OO\n", 0},
      {"--event", "GMA950CLOCK_SPEED_ON_AC=4O0\n", 1}, {"--event", "GMA950CLOCK_SPEED_ON_AC=400\n", 0},
      {"--event", "GMA950CLOCK_SPEED_ON_AC=4O0\n", 1},
  };
  for (const auto& [option, text, lines] : runs) {
    speeds(text);
    std::vector<std::string> options;
    if (*option != '\0') options.push_back(option);
    run(options);
    const std::string logged = syslog();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), lines) << option << " " << text << logged;
  }
}

// Where the resident service runs (its lock held), or under systemd, whose enabled instance of
// gma950clock@.service is that service: each road, whether the program runs, and whether the
// service was woken to apply the speed itself (it hears udev's events without being told).
struct RoadRow {
  const char* name;
  const char* option;
  bool systemd;
  bool service;
  bool started;
  bool woken;
};
void PrintTo(const RoadRow& row, std::ostream* out) { *out << row.name; }

class LeavingTheWork : public ReaderRuns, public ::testing::WithParamInterface<RoadRow> {};

TEST_P(LeavingTheWork, ToTheResidentService) {
  const RoadRow& row = GetParam();
  speeds("GMA950CLOCK_SPEED=400\n");
  config(kPowerOn);
  ASSERT_EQ(mkdir((dir_ + "/run").c_str(), 0755), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t service = row.service ? fork() : -1;
  if (service == 0) {
    // A stand-in for the service: its lock held, its process id in it, until SIGUSR1 or the
    // test's SIGTERM comes; a SIGUSR1 sent before is taken first, whenever it runs.
    sigset_t woken;
    sigemptyset(&woken);
    sigaddset(&woken, SIGUSR1);
    sigaddset(&woken, SIGTERM);
    sigprocmask(SIG_BLOCK, &woken, nullptr);
    const int lock = open((dir_ + "/run/lock").c_str(), O_RDWR | O_CREAT, 0644);
    const std::string pid = std::to_string(getpid()) + "\n";
    if (flock(lock, LOCK_EX) != 0 || write(lock, pid.data(), pid.size()) < 0 || write(ready[1], "", 1) != 1) _exit(1);
    timespec wait = {5, 0};
    _exit(sigtimedwait(&woken, nullptr, &wait) == SIGUSR1 ? 10 : 0);
  }
  // Without the service, a lock it left behind, which nobody holds.
  if (!row.service) writeFile(dir_ + "/run/lock", "1\n");
  char mark;
  if (row.service) {
    ASSERT_EQ(read(ready[0], &mark, 1), 1);
  }
  std::vector<std::string> options;
  if (*row.option != '\0') options.push_back(row.option);
  std::vector<std::string> extra = {"GMA950CLOCK_RUN=" + dir_ + "/run"};
  if (row.systemd) extra.push_back("GMA950CLOCK_SYSTEMD=" + dir_ + "/systemd");
  const Outcome outcome = run(options, extra);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(started(), row.started ? "1:400\n" : "");
  if (row.service) {
    kill(service, SIGTERM);
    EXPECT_EQ(wait(service) == 10, row.woken);
  }
  close(ready[0]);
  close(ready[1]);
}

INSTANTIATE_TEST_SUITE_P(
    WhereItRuns, LeavingTheWork,
    ::testing::Values(RoadRow{"AWakesHookWakesIt", "", false, true, false, true},
                      RoadRow{"AnEnabledServicesStartWakesIt", "--required", false, true, false, true},
                      RoadRow{"UdevsEventItHearsItself", "--event", false, true, false, false},
                      RoadRow{"AStaleLockIsNoService", "", false, false, true, false},
                      RoadRow{"UnderSystemdAWakesHookWakesIt", "", true, true, false, true},
                      RoadRow{"UnderSystemdUdevsEventItHearsItself", "--event", true, true, false, false},
                      RoadRow{"UnderSystemdWithoutItNothing", "", true, false, false, false},
                      RoadRow{"UnderSystemdWithoutItNoEvent", "--event", true, false, false, false}),
    [](const ::testing::TestParamInfo<RoadRow>& info) { return std::string(info.param.name); });

// The status: the register, the speed file and the supplies given; LSB's code and what it says.
struct StatusRow {
  const char* name;
  std::string config;
  std::string speeds;
  std::string supplies;
  const char* profile;
  int status;
  std::string said;
};
void PrintTo(const StatusRow& row, std::ostream* out) { *out << row.name; }

class Status : public ReaderRuns, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(Status, SaysTheSettingTheSourceAndItsSpeed) {
  const StatusRow& row = GetParam();
  config(row.config);
  speeds(row.speeds);
  supplies(row.supplies);
  profile(row.profile);
  const Outcome outcome = run({"--status"});
  std::string said = row.said;
  for (std::size_t at; (at = said.find("$DIR")) != std::string::npos;) said.replace(at, 4, dir_);
  EXPECT_EQ(outcome.status, row.status);
  EXPECT_EQ(outcome.out, said);
  EXPECT_EQ(started() + syslog(), "");
}

const std::string kIsSet400 = "gma950clock: the core clock is set to 400 MHz\n";
const std::string kAsks400 = "gma950clock: on mains power, GMA950CLOCK_SPEED asks for 400 MHz\n";

INSTANTIATE_TEST_SUITE_P(
    OfTheRegister, Status,
    ::testing::Values(
        StatusRow{"TheSpeedChosen", kSet400, "GMA950CLOCK_SPEED=400\n", "", "", 0, kIsSet400 + kAsks400},
        StatusRow{"AnotherSpeed", configSpace(0x27A28086u, 0x34640531u), "GMA950CLOCK_SPEED=400\n", "", "", 3,
                  "gma950clock: the core clock is set to 250 MHz\n" + kAsks400},
        StatusRow{"NoSpeedChosen", configSpace(0x27728086u, 0x34640534u), "", "", "", 3,
                  "gma950clock: the core clock is set to 200 MHz\ngma950clock: on mains power, no speed is chosen: "
                  "register 0xF0 is left as it is\n"},
        StatusRow{"ThePowerOnValue", kPowerOn, "GMA950CLOCK_SPEED=400\n", "", "", 3,
                  "gma950clock: register 0xF0 holds none of the settings: 34d0e72d\n" + kAsks400},
        StatusRow{"OnBatteryItsSpeed", kSet200, kBoth, kUnplugged, "", 0,
                  "gma950clock: the core clock is set to 200 MHz\ngma950clock: on battery power, "
                  "GMA950CLOCK_SPEED_ON_BAT asks for 200 MHz\n"},
        StatusRow{"UnpluggedNotYetSet", kSet400, kBoth, kUnplugged, "", 3,
                  kIsSet400 + "gma950clock: on battery power, GMA950CLOCK_SPEED_ON_BAT asks for 200 MHz\n"},
        StatusRow{"ASpeedItCannotUse", kSet400, "GMA950CLOCK_SPEED_ON_BAT=300\n", kUnplugged, "", 3,
                  kIsSet400 + "gma950clock: $DIR/defaults: cannot use 'GMA950CLOCK_SPEED_ON_BAT=300'; "
                              "GMA950CLOCK_SPEED_ON_BAT must be 400, 250 or 200\n"},
        StatusRow{"OnlyTheHeader", kHeader, "GMA950CLOCK_SPEED=400\n", "", "", 4,
                  "gma950clock: cannot read register 0xF0 of $DIR/config: the kernel shows it only to root with "
                  "CAP_SYS_ADMIN\n"},
        StatusRow{"NoDevice002", "", "GMA950CLOCK_SPEED=400\n", "", "", 4,
                  "gma950clock: cannot read register 0xF0: the kernel lists no PCI device 00:02.0\n"},
        StatusRow{"NotAGma950", configSpace(0x11111234u, 0x34640533u), "GMA950CLOCK_SPEED=400\n", "", "", 4,
                  "gma950clock: cannot read the clock: PCI 00:02.0 is 1234:1111, not an Intel(R) GMA 950\n"},
        StatusRow{"PowerSaversSpeed", kSet200, kProfiles, kUnplugged, "power-saver", 0,
                  "gma950clock: the core clock is set to 200 MHz\ngma950clock: on battery power in the power-saver "
                  "profile, GMA950CLOCK_SPEED_ON_SAV asks for 200 MHz\n"},
        StatusRow{"BalancedNotYetSet", kSet200, kProfiles, kUnplugged, "balanced", 3,
                  "gma950clock: the core clock is set to 200 MHz\ngma950clock: on battery power in the balanced "
                  "profile, GMA950CLOCK_SPEED_ON_BAT asks for 250 MHz\n"}),
    [](const ::testing::TestParamInfo<StatusRow>& info) { return std::string(info.param.name); });

// The condition of gma950clock@auto.service: its status (0 runs the program, 1 skips it, 255 fails
// the unit), what it hands over to the program ("-": nothing), what it notes as chosen for udev's
// events and what it says in the unit's journal.
struct UnitRow {
  const char* name;
  std::string speeds;
  std::string supplies;
  std::string config;
  const char* profile;
  int status;
  const char* handedOver;
  std::string chosen;
  std::string said;
};
void PrintTo(const UnitRow& row, std::ostream* out) { *out << row.name; }

class AutosCondition : public ReaderRuns, public ::testing::WithParamInterface<UnitRow> {};

TEST_P(AutosCondition, HandsTheSpeedOverWhereTheRegisterNeedsIt) {
  const UnitRow& row = GetParam();
  speeds(row.speeds);
  supplies(row.supplies);
  config(row.config);
  profile(row.profile);
  chosen("MISSING");
  const Outcome outcome = run({"--unit", dir_ + "/source-speed"});
  std::string said = row.said, record = row.chosen;
  for (std::string* text : {&said, &record}) {
    for (std::size_t at; (at = text->find("$DIR")) != std::string::npos;) text->replace(at, 4, dir_);
  }
  EXPECT_EQ(outcome.status, row.status);
  EXPECT_EQ(access((dir_ + "/source-speed").c_str(), F_OK) == 0 ? readWhole(dir_ + "/source-speed") : "-",
            row.handedOver);
  EXPECT_EQ(noted(), record + "\n");
  EXPECT_EQ(outcome.out, said);
  EXPECT_EQ(started() + syslog(), "");
}

const std::string kCannot4OO =
    "unusable: $DIR/defaults: cannot use 'GMA950CLOCK_SPEED_ON_AC=4OO'; GMA950CLOCK_SPEED_ON_AC must be 400, 250 or 200";

INSTANTIATE_TEST_SUITE_P(
    OfAuto, AutosCondition,
    ::testing::Values(
        UnitRow{"ASpeedToSet", kBoth, kUnplugged, kPowerOn, "", 0, "GMA950CLOCK_SOURCE_SPEED=200\n", "200",
                "gma950clock: register 0xF0 holds none of the settings: 34d0e72d\ngma950clock: on battery power, "
                "GMA950CLOCK_SPEED_ON_BAT asks for 200 MHz\n"},
        UnitRow{"SetAlready", kBoth, kPlugged, kSet400, "", 1, "-", "400",
                kIsSet400 + "gma950clock: on mains power, GMA950CLOCK_SPEED_ON_AC asks for 400 MHz\n"},
        UnitRow{"ARegisterNotShownTheProgramSaysWhy", kBoth, kUnplugged, kHeader, "", 0,
                "GMA950CLOCK_SOURCE_SPEED=200\n", "200", ""},
        UnitRow{"NoSpeedChosen", "", kUnplugged, kPowerOn, "", 255, "-", "none",
                "$DIR/defaults sets no GMA950CLOCK_SPEED; it must be 400, 250 or 200\n"},
        UnitRow{"NoneForTheSourceLeftAsItIs", "GMA950CLOCK_SPEED_ON_AC=400\n", kUnplugged, kPowerOn, "", 1, "-",
                "none", "gma950clock: on battery power, no speed is chosen: register 0xF0 is left as it is\n"},
        UnitRow{"ASpeedItCannotUse", "GMA950CLOCK_SPEED_ON_AC=4OO\n", "", kPowerOn, "", 255, "-", kCannot4OO,
                "$DIR/defaults: cannot use 'GMA950CLOCK_SPEED_ON_AC=4OO'; GMA950CLOCK_SPEED_ON_AC must be 400, 250 "
                "or 200\n"},
        UnitRow{"PerformancesSpeed", kProfiles, kUnplugged, kSet250, "performance", 0,
                "GMA950CLOCK_SOURCE_SPEED=400\n", "400",
                "gma950clock: the core clock is set to 250 MHz\ngma950clock: on battery power in the performance "
                "profile, GMA950CLOCK_SPEED_ON_PRF asks for 400 MHz\n"}),
    [](const ::testing::TestParamInfo<UnitRow>& info) { return std::string(info.param.name); });

// udev's events read what the condition noted at any moment, racing its starts: the record is
// replaced whole, and never found empty, which an event would take for no start since boot.
TEST_F(ReaderRuns, WhatAutoChoseIsNeverFoundEmpty) {
  speeds(kBoth);
  config(kPowerOn);
  supplies(kPlugged);
  chosen("400");
  std::atomic<bool> racing = true;
  std::thread starts([&] {
    // The source flips at every start, so that each notes a choice of its own.
    for (bool plugged = false; racing; plugged = !plugged) {
      writeFile(dir_ + "/supplies/AC/online", plugged ? "1\n" : "0\n");
      run({"--unit", dir_ + "/source-speed"});
    }
  });
  int empty = 0;
  for (int reads = 0; reads < 3000; ++reads) {
    std::ifstream record(dir_ + "/chosen");
    std::string noted;
    std::getline(record, noted);
    empty += noted.empty();
  }
  racing = false;
  starts.join();
  EXPECT_EQ(empty, 0);
}

// The unit's last step, once the program set a speed: it fails where the register does not hold
// that speed, whatever the source asks for by then.
TEST_F(ReaderRuns, AutosLastStepFailsWhereTheSpeedSetIsNotHeld) {
  speeds(kBoth);
  for (const auto& [supplied, register_, set, status] :
       {std::tuple{kUnplugged, kSet200, "200", 0}, {kPlugged, kSet200, "200", 0}, {kUnplugged, kPowerOn, "200", 1}}) {
    supplies(supplied);
    config(register_);
    EXPECT_EQ(run({"--after", set}).status, status) << supplied;
  }
}

// Installed, the reader runs the program where the same prefix put it, as its folder says.
TEST_F(ReaderRuns, FindsTheProgramWhereThePrefixPutsIt) {
  if (INSTALLED_PROGRAM_FOLDER[0] == '/') GTEST_SKIP() << "the program's folder is no prefix's own";
  ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/prefix/lib/gma950clock' '" + dir_ + "/prefix/" +
                         INSTALLED_PROGRAM_FOLDER + "' && cp '" + READER_PROGRAM + "' '" + dir_ +
                         "/prefix/lib/gma950clock/' && cp '" + dir_ + "/program' '" + dir_ + "/prefix/" +
                         INSTALLED_PROGRAM_FOLDER + "/gma950clock'")
                            .c_str()),
            0);
  speeds("GMA950CLOCK_SPEED=250\n");
  config(kPowerOn);
  const pid_t reader = start({}, {"GMA950CLOCK_PROGRAM="}, (dir_ + "/prefix/lib/gma950clock/apply-default-speed").c_str());
  EXPECT_EQ(wait(reader), 0);
  EXPECT_EQ(started(), "1:250\n");
}

}  // namespace
