// SPDX-License-Identifier: GPL-2.0-or-later
// The resident service on a real D-Bus bus of the test's own, with Debian's policy, against
// stand-ins for the profile services and logind, with a configuration file of the test's own in
// place of the kernel's (no device of this machine is ever reached): what register 0xF0 holds after
// each event, and how many times it was written, as it starts, services come and go, switch and
// answer nonsense, other clients forge what they may, the machine wakes, the speed file and the
// supplies change, the bus goes and comes, and signals come.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kBusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kHadess = "net.hadess.PowerProfiles";
constexpr const char* kUPower = "org.freedesktop.UPower.PowerProfiles";
constexpr const char* kLogind = "org.freedesktop.login1";

std::string readWhole(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// A child process, with a pipe to its standard input and one from its standard output; its
// standard error goes to ERRORS where one is given.
class Child {
 public:
  Child(const std::vector<std::string>& command, const std::vector<std::string>& environment,
        const std::string& errors = "") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      if (!errors.empty()) dup2(open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644), STDERR_FILENO);
      std::vector<char*> argv, envp;
      for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
      argv.push_back(nullptr);
      for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = fdopen(out[0], "r");
  }
  ~Child() { stop(SIGKILL); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // One line to the child, and the line it answers.
  std::string ask(const std::string& line) {
    const std::string sent = line + "\n";
    if (write(in_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return "unwritten";
    char answer[256] = {};
    if (std::fgets(answer, sizeof answer, out_) == nullptr) return "no answer";
    std::string said = answer;
    if (!said.empty() && said.back() == '\n') said.pop_back();
    return said;
  }

  // Ends it with SIGNAL; returns its exit status, or -1 where a signal ended it: SIGNAL, or SIGKILL
  // ten seconds on.
  int stop(int signal) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = 0;
    for (int tries = 0; waitpid(pid_, &status, WNOHANG) == 0; ++tries) {
      if (tries == 1000) kill(pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = 0;
    if (in_ >= 0) close(in_);
    if (out_ != nullptr) std::fclose(out_);
    in_ = -1;
    out_ = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  int in_ = -1;
  std::FILE* out_ = nullptr;
};

// Register 0xF0 of the test's configuration file, as the lab's GMA 950 holds it: 8086:27ae.
std::string configSpace(std::uint32_t value) {
  std::string bytes(256, '\0');
  const std::uint32_t identity = 0x27AE8086u;
  for (int at = 0; at < 4; ++at) {
    bytes[at] = static_cast<char>(identity >> 8 * at);
    bytes[0xF0 + at] = static_cast<char>(value >> 8 * at);
  }
  return bytes;
}
const std::uint32_t kPowerOn = 0x34640530u;

class ResidentService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kBusDaemon, X_OK) != 0) GTEST_SKIP() << "no " << kBusDaemon << " (apt-get install dbus-daemon)";
    char pattern[] = "/tmp/gma950clockd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The system bus's policy as Debian sets it up (/usr/share/dbus-1/system.conf): any client may
    // connect, send signals and answer what it was asked, but own no name and call no method,
    // unless a service's own file allows it. The services' files let root own their names and
    // anyone call them; the test's own user stands in for root.
    std::ofstream bus(dir_ + "/bus.conf");
    bus << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << dir_ << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
        << "<allow user=\"*\"/><deny own=\"*\"/><deny send_type=\"method_call\"/><allow send_type=\"signal\"/>"
           "<allow send_requested_reply=\"true\" send_type=\"method_return\"/>"
           "<allow send_requested_reply=\"true\" send_type=\"error\"/>"
           "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>"
           "<allow receive_type=\"error\"/><allow receive_type=\"signal\"/>"
           "<allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>"
           "<allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus.Properties\"/>";
    for (const char* service : {kHadess, kUPower, kLogind}) {
      bus << "<allow own=\"" << service << "\"/><allow send_destination=\"" << service << "\"/>";
    }
    bus << "</policy></busconfig>\n";
    bus.close();
    ASSERT_EQ(mkdir((dir_ + "/supplies").c_str(), 0755), 0);
    supplies(true);
    speeds("GMA950CLOCK_SPEED_ON_AC=400\nGMA950CLOCK_SPEED_ON_BAT=250\nGMA950CLOCK_SPEED_ON_SAV=200\n");
    reset();
    environment_ = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_ + "/bus", "GMA950CLOCK_CONFIG=" + dir_ + "/config",
                    "GMA950CLOCK_DEFAULTS=" + dir_ + "/defaults", "GMA950CLOCK_POWER_SUPPLIES=" + dir_ + "/supplies",
                    "GMA950CLOCK_RUN=" + dir_ + "/run", "JOURNAL_STREAM=8:1", "PATH=/usr/bin:/bin"};
    for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(passed)) environment_.push_back(std::string(passed) + "=" + value);
    }
  }

  void TearDown() override {
    services_.clear();
    service_.reset();
    bus_.reset();
    if (!dir_.empty()) {
      EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
  }

  void startBus() {
    bus_ = std::make_unique<Child>(std::vector<std::string>{kBusDaemon, "--nofork", "--nopidfile",
                                                            "--config-file=" + dir_ + "/bus.conf"},
                                   environment_);
    ASSERT_TRUE(waitUntil([&] { return access((dir_ + "/bus").c_str(), F_OK) == 0; }));
  }
  void stopBus() {
    services_.clear();
    bus_.reset();
    unlink((dir_ + "/bus").c_str());
  }
  Child& startStandIn() {
    services_.push_back(std::make_unique<Child>(std::vector<std::string>{STANDIN_SERVICE}, environment_));
    return *services_.back();
  }
  void startService(const char* instance = "auto") {
    service_ = std::make_unique<Child>(std::vector<std::string>{SERVICE_PROGRAM, instance}, environment_,
                                       dir_ + "/log");
    // Its lock names it once it takes signals.
    ASSERT_TRUE(waitUntil([&] { return readWhole(dir_ + "/run/lock") == std::to_string(service_->pid()) + "\n"; }));
  }

  template <typename Condition>
  static bool waitUntil(Condition condition) {
    for (int tries = 0; tries < 250; ++tries) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
  }

  // The hardware's reset at a wake: the power-on value.
  void reset() { std::ofstream(dir_ + "/config") << configSpace(kPowerOn); }
  void supplies(bool plugged) {
    for (const auto& [name, type, online] : {std::tuple{"AC", "Mains", plugged}, {"BAT0", "Battery", false}}) {
      mkdir((dir_ + "/supplies/" + name).c_str(), 0755);
      std::ofstream(dir_ + "/supplies/" + name + "/type") << type << "\n";
      if (std::string(type) == "Mains") std::ofstream(dir_ + "/supplies/" + name + "/online") << online << "\n";
    }
  }
  void speeds(const std::string& text) {
    std::ofstream(dir_ + "/defaults.new") << text;
    rename((dir_ + "/defaults.new").c_str(), (dir_ + "/defaults").c_str());
  }
  // The speed register 0xF0 holds, "power-on" or "other".
  std::string speed() const {
    const std::string bytes = readWhole(dir_ + "/config");
    if (bytes.size() < 0xF4) return "none";
    std::uint32_t value = 0;
    for (int at = 3; at >= 0; --at) value = value << 8 | static_cast<unsigned char>(bytes[0xF0 + at]);
    switch (value) {
      case 0x34640533u: return "400";
      case 0x34640531u: return "250";
      case 0x34640534u: return "200";
      case kPowerOn: return "power-on";
      default: return "other";
    }
  }
  std::string log() const { return readWhole(dir_ + "/log"); }
  // How often it set the clock so far.
  int writes() const {
    const std::string said = log();
    int count = 0;
    for (std::size_t at = 0; (at = said.find("Done - GMA 950 should now be running", at)) != std::string::npos; ++at) ++count;
    return count;
  }
  std::string record() const {
    std::string profile = readWhole(dir_ + "/run/active-profile");
    if (!profile.empty() && profile.back() == '\n') profile.pop_back();
    return profile.empty() ? "none" : profile;
  }

  // Once things settle: the register, the writes since BEFORE, and the profile noted; nothing
  // where the host's clock jumped meanwhile.
  void expectSettled(const std::string& what, const std::string& register_, int newWrites, int before,
                     const std::string& profile) {
    waitUntil([&] { return speed() == register_ && writes() >= before + newWrites && record() == profile; });
    // Long enough for a write that should not come.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (log().find("the system clock was set") != std::string::npos) disturbed_ = true;
    if (disturbed_) return;
    EXPECT_EQ(speed(), register_) << what;
    EXPECT_EQ(writes() - before, newWrites) << what << "\n" << log();
    EXPECT_EQ(record(), profile) << what;
  }

  // The host's real-time clock jumps now and then (NTP steps it, or its virtual machine is paused
  // and resumed), and the service rightly applies the speed again at once: a run that saw it
  // proves nothing either way, so it runs again, on a fresh bus, register and speed file.
  template <typename Body>
  void runUndisturbed(Body body) {
    for (int run = 0; run < 3; ++run) {
      if (run > 0) {
        TearDown();
        SetUp();
      }
      disturbed_ = false;
      body();
      if (!disturbed_) return;
    }
    GTEST_SKIP() << "the host's clock jumped during each of three runs";
  }

  bool disturbed_ = false;
  std::string dir_;
  std::vector<std::string> environment_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> service_;
  std::vector<std::unique_ptr<Child>> services_;
};

// Each row acts on the stand-in (or, where it starts with "!", on the bus, the service, the
// supplies, the speed file or the register), then expects what register 0xF0 holds, how many
// times it was written since the row before, and the profile noted ("none": no file).
struct Row {
  const char* what;
  std::vector<std::string> commands;
  const char* speed;
  int writes;
  const char* profile;
};

TEST_F(ResidentService, KeepsTheClockAsEverythingChanges) {
  runUndisturbed([&] {
    startBus();
    startService();
    const std::vector<Row> rows = {
        {"started on mains, no profile service: mains's speed, once", {}, "400", 0, "none"},
        {"the profile service comes, balanced: nothing", {"!service", "own " + std::string(kHadess)}, "400", 0,
         "balanced"},
        {"power-saver: its speed, once", {"profile power-saver"}, "200", 1, "power-saver"},
        {"the same again: nothing", {"profile power-saver"}, "200", 0, "power-saver"},
        {"another client's signal that looks like the service's", {"!service", "profile performance"}, "200", 0,
         "power-saver"},
        {"another client names itself the owner, to the service alone, then announces a profile",
         {"!service", "forge-owner SERVICE " + std::string(kHadess), "profile balanced"}, "200", 0, "power-saver"},
        {"the service tells the gma950clockd alone of a profile: not its announcement",
         {"!first", "profile-to SERVICE balanced"}, "200", 0, "power-saver"},
        {"balanced: the source's", {"!first", "profile balanced"}, "400", 1, "balanced"},
        {"unplugged, the service woken as a sleep hook wakes it: the battery's", {"!unplug", "!wake"}, "250", 1,
         "balanced"},
        {"plugged in, woken: mains's", {"!plug", "!wake"}, "400", 1, "balanced"},
        {"a wake that another client announces: nothing", {"!reset", "!service", "wake"}, "power-on", 0, "balanced"},
        {"logind appears and announces the wake: mains's speed", {"own " + std::string(kLogind), "wake"}, "400", 1,
         "balanced"},
        {"a wake announced twice: written once", {"!reset", "wake", "wake"}, "400", 1, "balanced"},
        {"logind started anew, under a new unique name: its wake is heard",
         {"!reset", "release " + std::string(kLogind), "!service", "own " + std::string(kLogind), "wake"}, "400", 1,
         "balanced"},
        {"the speed file edited: its new speed", {"!speeds GMA950CLOCK_SPEED=250"}, "250", 1, "balanced"},
        {"the speed file refused: nothing, and the register kept", {"!speeds GMA950CLOCK_SPEED=300"}, "250", 0,
         "balanced"},
        {"mended", {"!speeds GMA950CLOCK_SPEED_ON_AC=400\\nGMA950CLOCK_SPEED_ON_SAV=200\\n"}, "400", 1, "balanced"},
        {"the profile service gone: no profile, nothing written", {"!stop-services"}, "400", 0, "none"},
        {"back, in power-saver: its speed", {"!service", "profile power-saver", "own " + std::string(kUPower)}, "200",
         1, "power-saver"},
        {"the bus gone: no profile, nothing written", {"!stop-bus"}, "200", 0, "none"},
        {"without the bus, woken after a wake: mains's speed", {"!reset", "!wake"}, "400", 1, "none"},
        {"the bus back, and the service on it in power-saver", {"!start-bus", "!service", "profile power-saver",
                                                               "own " + std::string(kHadess)},
         "200", 1, "power-saver"},
    };
    for (const Row& row : rows) {
      if (disturbed_) return;
      const int before = writes();
      Child* service = services_.empty() ? nullptr : services_.back().get();
      for (const std::string& command : row.commands) {
        if (command == "!service") {
          service = &startStandIn();
        } else if (command == "!first") {
          service = services_.front().get();
        } else if (command == "!stop-services") {
          services_.clear();
          service = nullptr;
        } else if (command == "!stop-bus") {
          stopBus();
          service = nullptr;
        } else if (command == "!start-bus") {
          startBus();
        } else if (command == "!plug" || command == "!unplug") {
          supplies(command == "!plug");
        } else if (command == "!wake") {
          kill(service_->pid(), SIGUSR1);
        } else if (command == "!reset") {
          reset();
        } else if (command.rfind("!speeds ", 0) == 0) {
          std::string text = command.substr(8);
          for (std::size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\n");
          speeds(text + "\n");
        } else {
          ASSERT_NE(service, nullptr) << row.what;
          std::string line = command;
          const std::size_t pid = line.find("SERVICE");
          if (pid != std::string::npos) line.replace(pid, 7, std::to_string(service_->pid()));
          ASSERT_EQ(service->ask(line), "ok") << row.what << ": " << line;
        }
      }
      expectSettled(row.what, row.speed, row.writes, before, row.profile);
    }
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    EXPECT_EQ(record(), "none") << "ended: the record goes with it";
  });
}

// A fixed speed's service keeps it whatever the source, the profile and the speed file say, and
// sets it again after each wake.
TEST_F(ResidentService, AFixedSpeedIsKeptWhateverTheSource) {
  runUndisturbed([&] {
    startBus();
    startService("250");
    expectSettled("started", "250", 1, 0, "none");
    supplies(false);
    speeds("GMA950CLOCK_SPEED=400\n");
    Child& profiles = startStandIn();
    ASSERT_EQ(profiles.ask("own " + std::string(kHadess)), "ok");
    ASSERT_EQ(profiles.ask("profile power-saver"), "ok");
    expectSettled("unplugged, another speed file, power-saver: nothing", "250", 0, 1, "power-saver");
    reset();
    kill(service_->pid(), SIGUSR1);
    expectSettled("woken after a wake: its speed", "250", 1, 1, "power-saver");
  });
}

// Every signal that ends a process, from an init (TERM) or a terminal (INT, QUIT), ends it
// cleanly, the record with it; HUP has it read the speed file again, as an init's reload asks.
TEST_F(ResidentService, EndsCleanlyOnTheSignalsThatEndItAndReloadsOnHup) {
  runUndisturbed([&] {
    startBus();
    ASSERT_EQ(startStandIn().ask("own " + std::string(kHadess)), "ok");
    for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
      startService();
      EXPECT_TRUE(waitUntil([&] { return record() == "balanced"; })) << strsignal(signal);
      EXPECT_EQ(service_->stop(signal), 0) << strsignal(signal);
      EXPECT_EQ(record(), "none") << strsignal(signal);
    }
    startService();
    const int before = writes();
    speeds("GMA950CLOCK_SPEED=200\n");
    kill(service_->pid(), SIGHUP);
    expectSettled("reloaded", "200", 1, before, "balanced");
  });
}

// Killed outright, the service leaves the profile it followed behind. Started again, it asks the
// bus for the profile in force before it writes: where that is still power-saver, it writes its
// speed alone, not the source's first; where the profile service is gone, the source's.
TEST_F(ResidentService, StartedAgainWritesTheProfileInForceAlone) {
  runUndisturbed([&] {
    startBus();
    Child& profiles = startStandIn();
    ASSERT_EQ(profiles.ask("profile power-saver"), "ok");
    ASSERT_EQ(profiles.ask("own " + std::string(kHadess)), "ok");
    startService();
    expectSettled("first started, as at boot: the source's speed at once, then power-saver's", "200", 2, 0,
                  "power-saver");
    EXPECT_EQ(service_->stop(SIGKILL), -1);
    EXPECT_EQ(record(), "power-saver") << "killed, it could not remove its note";
    reset();
    startService();
    expectSettled("started again, the register reset: power-saver's speed, once", "200", 1, 2, "power-saver");
    EXPECT_EQ(service_->stop(SIGKILL), -1);
    services_.clear();
    reset();
    startService();
    expectSettled("started again, the profile service gone: mains's speed, once", "400", 1, 3, "none");
  });
}

// At boot it starts before the bus: it sets the source's speed at once, and follows the profile once
// the bus is there.
TEST_F(ResidentService, StartedBeforeTheBusFollowsItOnceThere) {
  runUndisturbed([&] {
    startService();
    expectSettled("no bus yet, on mains: mains's speed, at once", "400", 1, 0, "none");
    startBus();
    Child& profiles = startStandIn();
    ASSERT_EQ(profiles.ask("profile power-saver"), "ok");
    ASSERT_EQ(profiles.ask("own " + std::string(kHadess)), "ok");
    expectSettled("the bus there, and the service in power-saver: its speed", "200", 1, 1, "power-saver");
  });
}

// One service at a time, and none without a GMA 950 at 00:02.0.
TEST_F(ResidentService, RefusesASecondServiceAndAnotherDevice) {
  startBus();
  startService();
  Child second({SERVICE_PROGRAM, "auto"}, environment_, dir_ + "/second");
  EXPECT_EQ(second.stop(0), 3);
  EXPECT_NE(readWhole(dir_ + "/second").find("another gma950clockd runs"), std::string::npos) << readWhole(dir_ + "/second");
  service_->stop(SIGTERM);
  std::string other = configSpace(kPowerOn);
  other[0] = 0x34;
  other[1] = 0x12;
  std::ofstream(dir_ + "/config") << other;
  Child third({SERVICE_PROGRAM, "auto"}, environment_, dir_ + "/third");
  EXPECT_EQ(third.stop(0), 4);
  EXPECT_NE(readWhole(dir_ + "/third").find("PCI 00:02.0 is 1234:27ae"), std::string::npos);
  Child wrong({SERVICE_PROGRAM, "300"}, environment_, dir_ + "/wrong");
  EXPECT_EQ(wrong.stop(0), 2);
  EXPECT_EQ(readWhole(dir_ + "/wrong"), "gma950clockd: 300 is neither a speed nor auto; use gma950clock@400, @250, @200 or @auto\n");
}

}  // namespace
