// SPDX-License-Identifier: GPL-2.0-or-later
// apply-default-speed, the one reader of the speed file: applies the GMA 950 core clock chosen
// there for the power source the machine is on now, and the power profile, for whatever runs it:
// the init script or service at boot, the sleep hooks after a wake, udev when the source changes.
// The hardware falls back to its default clock at every power-on and every resume; where register
// 0xF0 already holds the speed wanted, nothing is written and nothing more runs. The status is
// the program's, or 1 for a speed it cannot use. Where the resident service (gma950clockd) runs,
// the service does the work: a wake's hook or a start has it apply the speed at once, and udev's
// events it hears itself. Under systemd the instance of gma950clock@.service that the
// administrator enabled is that service, and without one nothing is applied.
//
// Usage: apply-default-speed [--required | --event | --job | --status | --unit FILE | --after SPEED]
//   without an option  applies the speed; where none is chosen, nothing happens
//   --required         the same, but a speed file that chooses no speed at all is logged and
//                      fails too: the caller is a service the administrator enabled
//   --event            udev's, when the power source may have changed: applies the speed, and logs
//                      a speed file it cannot use only where what is wrong changed since the last
//                      run; nothing where the resident service runs, or under systemd
//   --job              the same, as 1.8's power profile follower asked for it
//   --status           applies nothing; says which setting register 0xF0 holds, which source the
//                      machine is on and which speed that source asks for (or why none can be
//                      used), with the LSB status code: 0 when they agree, 3 when not, 4 when the
//                      register cannot be read
//   --unit FILE        up to 1.8, the condition of gma950clock@auto.service: says which setting
//                      register 0xF0 holds, which source the machine is on and which speed it asks
//                      for; writes GMA950CLOCK_SOURCE_SPEED=SPEED to FILE and exits 0 when the
//                      program is to set SPEED, exits 1 when the register holds it already or the
//                      source has no speed, and 255 when the file chooses none or one cannot be used
//   --after SPEED      says the same as --status, and fails where the register does not hold SPEED
//
// Callers that write take turns, and each chooses the speed only once it has its turn, from the
// source as it is then: whatever plugs, unplugs and wakes come together, the clock ends at the
// speed of the source the machine ends on. Lines for the log go to the system log (policy/
// system_log.h); for a status, to standard output.
// GMA950CLOCK_DEFAULTS, GMA950CLOCK_PROGRAM, GMA950CLOCK_CONFIG, GMA950CLOCK_POWER_SUPPLIES,
// GMA950CLOCK_LOG_SOCKET, GMA950CLOCK_KMSG, GMA950CLOCK_LOCK, GMA950CLOCK_CHOSEN,
// GMA950CLOCK_PROFILE, GMA950CLOCK_SYSTEMD and GMA950CLOCK_RUN override eleven paths,
// GMA950CLOCK_LOG_WAIT the seconds the lines wait for a log daemon, for testing.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "clock/clock_register.h"
#include "policy/chosen_record.h"
#include "policy/choice.h"
#include "policy/processes.h"
#include "policy/resident_service.h"
#include "policy/system_log.h"

namespace gma950clock {
namespace {

const char* fromEnvironment(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

// The program, installed beside the reader as the build laid them out, wherever the prefix.
const char* getDefaultProgram() {
  static BoundedText<4096> program;
  if (GMA950CLOCK_PROGRAM_FROM_READER[0] == '/') return GMA950CLOCK_PROGRAM_FROM_READER;
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return GMA950CLOCK_PROGRAM_INSTALLED;
  const std::string_view path(self, static_cast<std::size_t>(length));
  program.assign(head(path, path.rfind('/') + 1));
  program.append(GMA950CLOCK_PROGRAM_FROM_READER);
  return program.c_str();
}

struct Paths {
  const char* speedFile = fromEnvironment("GMA950CLOCK_DEFAULTS", GMA950CLOCK_SPEED_FILE);
  const char* program = fromEnvironment("GMA950CLOCK_PROGRAM", nullptr);
  const char* config = fromEnvironment("GMA950CLOCK_CONFIG", kGma950ConfigFile);
  const char* supplies = fromEnvironment("GMA950CLOCK_POWER_SUPPLIES", kPowerSupplies);
  const char* logSocket = fromEnvironment("GMA950CLOCK_LOG_SOCKET", "/dev/log");
  const char* kmsg = fromEnvironment("GMA950CLOCK_KMSG", "/dev/kmsg");
  const char* lock = fromEnvironment("GMA950CLOCK_LOCK", "/run/gma950clock.lock");
  const char* chosen = fromEnvironment("GMA950CLOCK_CHOSEN", "/run/gma950clock.chosen");
  // The power profile active now, as the follower notes it; no file while none is followed.
  const char* profile = fromEnvironment("GMA950CLOCK_PROFILE", kProfileRecord);
  const char* systemd = fromEnvironment("GMA950CLOCK_SYSTEMD", "/run/systemd/system");
  const char* service = fromEnvironment("GMA950CLOCK_RUN", kServiceFolder);
  int logWait = std::atoi(fromEnvironment("GMA950CLOCK_LOG_WAIT", "120"));

  ChoicePaths choosing() const { return {speedFile, supplies, profile}; }
};

bool isFolder(const char* path) {
  struct stat file {};
  return stat(path, &file) == 0 && S_ISDIR(file.st_mode);
}

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

void sayError(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
}

class Reader {
 public:
  explicit Reader(const Paths& paths) : paths_(paths) {}

  // Lines for the log: standard output where the caller shows them itself.
  void log(std::string_view text) {
    if (here_) {
      say(text);
    } else {
      writeToLog({paths_.logSocket, paths_.kmsg, paths_.logWait}, text, turn_);
    }
  }
  void logHere() { here_ = true; }

  // What the speed file chooses now, as the record notes it; false, PROBLEM saying why, where it
  // cannot be used.
  bool choose() {
    const bool chosen = readSpeeds(paths_.choosing(), speeds_, problem_) && chooseAgain();
    if (!chosen) chose_ = describeChosen(nullptr, problem_);
    return chosen;
  }
  // The source and the profile read again, the speed file's speeds kept.
  bool chooseAgain() {
    const bool chosen = chooseNow(paths_.choosing(), speeds_, choice_, problem_);
    chose_ = describeChosen(chosen ? &choice_ : nullptr, problem_);
    return chosen;
  }
  bool unusable() const { return startsWith(chose_.view(), "unusable:"); }

  // The register read, and what it holds said; false, with why on standard error unless QUIET,
  // where it cannot be read.
  bool readRegister(bool quiet = false) {
    register_ = readClockRegister(paths_.config);
    if (register_.state == ClockRegister::State::kRead) return true;
    if (!quiet) sayError(describeRegisterFailure(register_, paths_.config).view());
    return false;
  }
  bool holdsChoice() const { return choice_.speed != 0 && getHeldSpeed(register_) == choice_.speed; }

  // Which source the machine is on and the speed they ask for, in a line; false where the
  // register does not hold that speed.
  bool sayChoice() {
    say(describeChoice(choice_).view());
    return holdsChoice();
  }
  // The setting the register holds, then the source and its speed or why the speed file cannot be
  // used; false where the register does not hold that speed.
  bool sayState() {
    say(describeRegister(register_).view());
    if (choose()) return sayChoice();
    Line line;
    line.appendf("gma950clock: %s", problem_.c_str());
    say(line.view());
    return false;
  }

  int status();
  int after(const char* set);
  int unit(const char* handedOver);
  int apply(bool required, bool event);

 private:
  const Paths& paths_;
  bool here_ = false;
  int turn_ = -1;
  Speeds speeds_;
  Choice choice_ = {};
  Problem problem_;
  Noted chose_;
  ClockRegister register_ = {};
};

int Reader::status() {
  logHere();
  if (!readRegister()) return 4;
  return sayState() ? 0 : 3;
}

int Reader::after(const char* set) {
  logHere();
  if (!readRegister()) return 1;
  sayState();
  char held[16];
  std::snprintf(held, sizeof held, "%u", getHeldSpeed(register_));
  return getHeldSpeed(register_) != 0 && set != nullptr && std::strcmp(held, set) == 0 ? 0 : 1;
}

// The condition of gma950clock@auto.service, as root outside the sandbox: says what it found, in
// the unit's journal, and hands the speed over where the register does not hold it. What it
// chose is noted for udev's events and the profile follower, which restart the unit where the
// source and profile ask for another speed than noted.
int Reader::unit(const char* handedOver) {
  logHere();
  choose();
  // What may change meanwhile: the source and the profile. The speed file is not read again:
  // whoever changes it restarts the unit.
  noteUntilSettled(
      chose_, [&](const Noted& noted) { noteChosen(paths_.chosen, noted); }, [&] { chooseAgain(); });
  if (unusable()) {
    log(problem_.view());
    return 255;
  }
  if (speeds_.setsNone()) {
    log(describeNoSpeed(paths_.speedFile).view());
    return 255;
  }
  if (choice_.speed == 0) {
    sayChoice();
    return 1;
  }
  if (readRegister(true)) {
    say(describeRegister(register_).view());
    if (sayChoice()) return 1;
  }
  // No folder of its own: one more process would cost every start.
  std::FILE* file = handedOver != nullptr ? std::fopen(handedOver, "we") : nullptr;
  if (file == nullptr) return 255;
  const bool written = std::fprintf(file, "GMA950CLOCK_SOURCE_SPEED=%u\n", choice_.speed) > 0;
  return std::fclose(file) == 0 && written ? 0 : 255;
}

// Applies the speed, in the callers' turn (flock on the lock file): a wake's hook and udev's event
// for an adapter unplugged during the sleep come at once, and a source that flips while one caller
// writes must not leave the other source's speed behind. Where /run cannot be written, each goes
// alone.
int Reader::apply(bool required, bool event) {
  const char* program = paths_.program != nullptr ? paths_.program : getDefaultProgram();
  if (access(program, X_OK) != 0) return 0;
  turn_ = takeTurn(paths_.lock);
  // A speed file it cannot use is noted, as under systemd, so that an event logs it once, not at
  // every plug, and again only once what is wrong changed, or was mended in between.
  if (!choose()) {
    if (noteChosen(paths_.chosen, chose_) || !event) log(problem_.view());
    return 1;
  }
  if (startsWith(readNoted(paths_.chosen).view(), "unusable:")) noteChosen(paths_.chosen, chose_);
  if (choice_.speed == 0) {
    if (!required || !speeds_.setsNone()) return 0;
    log(describeNoSpeed(paths_.speedFile).view());
    return 1;
  }
  if (readRegister(true) && holdsChoice()) return 0;
  // What the program prints (the register before and after, or why it refused) goes to the log,
  // one entry a line. Its output is collected first, so that it runs to its end whatever becomes
  // of the log; the status is the program's.
  char speed[16];
  std::snprintf(speed, sizeof speed, "%u", choice_.speed);
  const char* const arguments[] = {program, speed, nullptr};
  ProcessOutput report;
  const int status = runProcess(arguments, &report);
  log(report.view());
  return status;
}

}  // namespace
}  // namespace gma950clock

int main(int argc, char* argv[]) {
  // Init scripts may be started without any PATH (Debian's runit does so), and the program and
  // the tools it runs need one.
  setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 0);
  const gma950clock::Paths paths;
  gma950clock::Reader reader(paths);
  const std::string_view option = argc > 1 ? argv[1] : "";
  const char* value = argc > 2 ? argv[2] : nullptr;
  int status = 0;
  if (option == "--status") {
    status = reader.status();
  } else if (option == "--after") {
    status = reader.after(value);
  } else if (option == "--unit") {
    status = reader.unit(value);
  } else {
    // Where the resident service runs, it hears udev's events itself, and has a wake or a start
    // apply the speed at once. Under systemd an enabled instance of gma950clock@.service does all
    // of it, and without one nothing is applied.
    const bool event = option == "--event" || option == "--job";
    if (gma950clock::isResidentServiceRunning(paths.service)) {
      if (!event) gma950clock::wakeResidentService(paths.service);
    } else if (!gma950clock::isFolder(paths.systemd)) {
      status = reader.apply(option == "--required", event);
    }
  }
  std::fflush(stdout);
  return status;
}
