// SPDX-License-Identifier: GPL-2.0-or-later
// The power profile follower on a real D-Bus bus of the test's own, against a stand-in profile
// service: what it records for the speed file's reader, and when it has the reader apply the speed,
// as services come and go, switch, flip and answer nonsense, and as the bus itself goes and comes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::string readWhole(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// A child process, with a pipe to its standard input and one from its standard output.
class Child {
 public:
  Child(const std::vector<std::string>& command, const std::vector<std::string>& environment) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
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

  pid_t pid() const { return pid_; }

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

class ProfileFollowerOnABus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kBusDaemon, X_OK) != 0) GTEST_SKIP() << "no " << kBusDaemon << " (apt-get install dbus-daemon)";
    char pattern[] = "/tmp/gma950clock-profile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream bus(dir_ + "/bus.conf");
    // The system bus's policy as Debian sets it up (/usr/share/dbus-1/system.conf): any client may
    // connect, send signals and answer what it was asked, but own no name and call no method,
    // unless a service's own file allows it. The services' files let root own their names and
    // anyone call them; the test's own user stands in for root.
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
    for (const char* service : {kHadess, kUPower, "org.freedesktop.systemd1"}) {
      bus << "<allow own=\"" << service << "\"/><allow send_destination=\"" << service << "\"/>";
    }
    bus << "</policy></busconfig>\n";
    // The reader as the follower runs it: notes the profile it would choose by (and, asked as a
    // fallback, that it was); under systemd, says the job that takes.
    // Where the file "hang" is there, a run hangs.
    std::ofstream(dir_ + "/reader") << "#!/bin/sh\n"
                                    << "profile=$(cat " << dir_ << "/profile 2>/dev/null || echo none)\n"
                                    << "[ ! -e " << dir_ << "/hang ] || { echo \"hung $profile\" >>" << dir_
                                    << "/runs; exec sleep 3600; }\n"
                                    << "case $1 in\n"
                                    << "  --job) echo \"$profile\" >>" << dir_ << "/runs\n"
                                    << "    [ ! -e " << dir_ << "/under-systemd ] || echo 'restart gma950clock@auto.service' ;;\n"
                                    << "  --event) echo \"event $profile\" >>" << dir_ << "/runs ;;\n"
                                    << "  *) exit 2 ;;\n"
                                    << "esac\n";
    ASSERT_EQ(chmod((dir_ + "/reader").c_str(), 0755), 0);
    environment_ = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_ + "/bus", "GMA950CLOCK_PROFILE=" + dir_ + "/profile",
                    "STANDIN_JOBS=" + dir_ + "/jobs", "PATH=/usr/bin:/bin"};
    for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(passed)) environment_.push_back(std::string(passed) + "=" + value);
    }
  }

  void TearDown() override {
    services_.clear();
    follower_.reset();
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
  Child& startService() {
    services_.push_back(std::make_unique<Child>(std::vector<std::string>{STANDIN_SERVICE}, environment_));
    return *services_.back();
  }
  void startFollower() {
    follower_ = std::make_unique<Child>(std::vector<std::string>{FOLLOWER_PROGRAM, dir_ + "/reader"}, environment_);
  }

  template <typename Condition>
  static bool waitUntil(Condition condition) {
    for (int tries = 0; tries < 250; ++tries) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
  }

  std::string record() const {
    std::string profile = readWhole(dir_ + "/profile");
    if (!profile.empty() && profile.back() == '\n') profile.pop_back();
    return profile.empty() ? "none" : profile;
  }
  std::vector<std::string> runs() const {
    std::vector<std::string> seen;
    std::istringstream lines(readWhole(dir_ + "/runs"));
    for (std::string line; std::getline(lines, line);) seen.push_back(line);
    return seen;
  }

  // Once things settle: the record, and what the reader runs since `before` saw.
  void expectSettled(const std::string& what, const std::string& profile, const std::vector<std::string>& newRuns,
                     std::size_t before) {
    waitUntil([&] { return record() == profile && runs().size() >= before + newRuns.size(); });
    // Long enough for a run that should not come.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<std::string> all = runs();
    EXPECT_EQ(record(), profile) << what;
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(std::min(before, all.size())), all.end()), newRuns)
        << what;
  }

  std::string dir_;
  std::vector<std::string> environment_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> follower_;
  std::vector<std::unique_ptr<Child>> services_;
};

// Each row acts on the stand-in service (or, where it starts with "!", on the bus or the
// follower), then expects the record the reader would read ("none": no file) and the profiles the
// reader's runs saw since the row before, in order.
struct Row {
  const char* what;
  std::vector<std::string> commands;
  const char* record;
  std::vector<std::string> runs;
};

TEST_F(ProfileFollowerOnABus, FollowsTheServicesAndTheBus) {
  startBus();
  startFollower();
  const std::vector<Row> rows = {
      {"no service yet: nothing", {}, "none", {}},
      {"the service comes after the follower", {"!service", "own " + std::string(kHadess)}, "balanced", {"balanced"}},
      {"power-saver", {"profile power-saver"}, "power-saver", {"power-saver"}},
      {"the same again: nothing", {"profile power-saver"}, "power-saver", {}},
      {"the newer name too, the same profile", {"own " + std::string(kUPower)}, "power-saver", {}},
      {"the newer name left", {"release " + std::string(kUPower)}, "power-saver", {}},
      {"another client's signal that looks like the service's", {"!service", "profile performance"}, "power-saver", {}},
      {"another client names itself the owner, to the follower alone, then announces a profile",
       {"!service", "forge-owner FOLLOWER " + std::string(kHadess), "profile performance"}, "power-saver", {}},
      {"the service tells the follower alone of a profile: not its announcement",
       {"!first", "profile-to FOLLOWER performance"}, "power-saver", {}},
      {"the service gone: no profile, nothing written", {"!stop-services"}, "none", {}},
      {"back, as restarted with its state", {"!service", "profile power-saver", "own " + std::string(kHadess)},
       "power-saver", {"power-saver"}},
      {"nonsense: no profile, nothing written", {"nonsense"}, "none", {}},
      {"performance", {"profile performance"}, "performance", {"performance"}},
      {"a profile of its own: no profile, nothing written", {"profile low-power"}, "none", {}},
      {"balanced", {"profile balanced"}, "balanced", {"balanced"}},
      {"ten quick flips end at the last",
       {"profile power-saver", "profile balanced", "profile power-saver", "profile balanced", "profile power-saver",
        "profile balanced", "profile power-saver", "profile balanced", "profile power-saver", "profile performance"},
       "performance", {"*", "performance"}},
      {"tlp-pd's way: changes only of what was read, under the newer name",
       {"!stop-services", "!service", "quiet", "profile power-saver", "own " + std::string(kUPower)}, "power-saver",
       {"power-saver"}},
      {"and its change", {"profile balanced"}, "balanced", {"balanced"}},
      {"the bus gone: no profile, nothing written", {"!stop-bus"}, "none", {}},
      {"the bus back, and a service on it", {"!start-bus", "!service", "own " + std::string(kHadess)}, "balanced",
       {"balanced"}},
  };
  for (const Row& row : rows) {
    const std::size_t before = runs().size();
    Child* service = services_.empty() ? nullptr : services_.back().get();
    for (const std::string& command : row.commands) {
      if (command == "!service") {
        service = &startService();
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
      } else {
        ASSERT_NE(service, nullptr) << row.what;
        std::string line = command;
        const std::size_t follower = line.find("FOLLOWER");
        if (follower != std::string::npos) line.replace(follower, 8, std::to_string(follower_->pid()));
        ASSERT_EQ(service->ask(line), "ok") << row.what << ": " << line;
      }
    }
    if (row.runs.size() == 2 && row.runs[0] == "*") {
      // However many runs the flips took, the last saw the last profile.
      waitUntil([&] { return record() == row.record && !runs().empty() && runs().back() == row.runs[1]; });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(record(), row.record) << row.what;
      EXPECT_GT(runs().size(), before) << row.what;
      EXPECT_EQ(runs().back(), row.runs[1]) << row.what;
      continue;
    }
    expectSettled(row.what, row.record, row.runs, before);
  }
  EXPECT_EQ(follower_->stop(SIGTERM), 0);
  EXPECT_EQ(record(), "none") << "ended: the record goes with it";
}

// Under systemd the reader says the job, and the follower asks systemd for it on the bus; where
// systemd refuses, or is not on the bus, the reader asks its own way.
TEST_F(ProfileFollowerOnABus, AsksSystemdForTheReadersJob) {
  std::ofstream(dir_ + "/under-systemd").flush();
  startBus();
  Child& systemd = startService();
  ASSERT_EQ(systemd.ask("systemd"), "ok");
  startFollower();
  Child& service = startService();
  ASSERT_EQ(service.ask("own " + std::string(kHadess)), "ok");
  expectSettled("the service appears: a restart asked of systemd", "balanced", {"balanced"}, 0);
  EXPECT_EQ(readWhole(dir_ + "/jobs"), "RestartUnit gma950clock@auto.service replace\n");
  ASSERT_EQ(systemd.ask("release org.freedesktop.systemd1"), "ok");
  ASSERT_EQ(service.ask("profile power-saver"), "ok");
  expectSettled("systemd not on the bus: the reader asks", "power-saver", {"power-saver", "event power-saver"}, 1);
  EXPECT_EQ(readWhole(dir_ + "/jobs"), "RestartUnit gma950clock@auto.service replace\n");
}

// Every signal that ends a process, from an init (TERM) or a terminal (INT, HUP, QUIT), ends the
// follower cleanly: the record goes with it.
TEST_F(ProfileFollowerOnABus, EndsCleanlyOnEverySignalThatEndsAProcess) {
  startBus();
  ASSERT_EQ(startService().ask("own " + std::string(kHadess)), "ok");
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    startFollower();
    EXPECT_TRUE(waitUntil([&] { return record() == "balanced"; })) << strsignal(signal);
    EXPECT_EQ(follower_->stop(signal), 0) << strsignal(signal);
    EXPECT_EQ(record(), "none") << strsignal(signal);
  }
}

// A run of the reader that hangs keeps the follower from ending for a moment only, well within the
// five seconds Debian's init script waits, and what waits behind it never runs.
TEST_F(ProfileFollowerOnABus, EndsSoonWhileTheReaderHangs) {
  startBus();
  Child& service = startService();
  ASSERT_EQ(service.ask("own " + std::string(kHadess)), "ok");
  std::ofstream(dir_ + "/hang").flush();
  startFollower();
  ASSERT_TRUE(waitUntil([&] { return runs() == std::vector<std::string>{"hung balanced"}; }));
  ASSERT_EQ(service.ask("profile power-saver"), "ok");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(follower_->stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_EQ(runs(), std::vector<std::string>{"hung balanced"});
  EXPECT_EQ(record(), "none");
}

TEST_F(ProfileFollowerOnABus, RefusesAReaderThatIsNoAbsolutePath) {
  Child follower({FOLLOWER_PROGRAM, "reader"}, environment_);
  EXPECT_EQ(follower.stop(0), 2);
}

}  // namespace
