// SPDX-License-Identifier: GPL-2.0-or-later
// The policy every caller applies: how the speed file, the power supplies and the profile record
// are read, and what they choose, row by row; and that @auto's choice is noted until it holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "policy/chosen_record.h"
#include "policy/choice.h"
#include "policy/power_source.h"
#include "policy/profile.h"
#include "policy/speed_file.h"

namespace gma950clock {
namespace {

// The speeds a file sets, as "NAME=SPEED" words in the variables' order; or why it is refused.
std::string describe(bool usable, const Speeds& speeds, const Problem& problem) {
  // A refused file yields "refused: " and its one problem line; a usable one yields each variable
  // it sets, so a usable file that sets nothing gives the empty string rows such as NoSpeedLine
  // expect.
  if (!usable) return "refused: " + std::string(problem.view());
  std::string said;
  for (std::size_t variable = 0; variable < kSpeedVariableCount; ++variable) {
    // A speed of 0 stands for a variable the file left unset, which is why it never appears in the
    // description.
    if (speeds.of[variable] == 0) continue;
    // The blank goes only between words: a file setting two variables gives, for example,
    // "GMA950CLOCK_SPEED_ON_AC=400 GMA950CLOCK_SPEED_ON_BAT=200", with no leading or trailing
    // blank.
    said += (said.empty() ? "" : " ") + std::string(kSpeedVariableNames[variable]) + "=" +
            std::to_string(speeds.of[variable]);
  }
  return said;
}

// One parameterised row: name becomes the test's name, text is the input handed to the code under
// test, and expected is the one-line description that input must produce.
struct TextRow {
  const char* name;
  std::string text;
  std::string expected;
};
// gtest prints only the row's name, so rows whose text is thousands of bytes or holds control
// bytes stay readable in failure output.
void PrintTo(const TextRow& row, std::ostream* out) { *out << row.name; }
// Shared by each TextRow suite; the names are plain identifiers, as gtest requires of parameter
// names.
std::string rowName(const ::testing::TestParamInfo<TextRow>& info) { return info.param.name; }

const std::string kMustBe = " must be 400, 250 or 200";
// Builds the refusal line a bad value must produce, for example refused("GMA950CLOCK_SPEED=300",
// "GMA950CLOCK_SPEED") gives "refused: /speeds: cannot use 'GMA950CLOCK_SPEED=300';
// GMA950CLOCK_SPEED must be 400, 250 or 200".
std::string refused(const std::string& line, const std::string& variable) {
  return "refused: /speeds: cannot use '" + line + "'; " + variable + kMustBe;
}

class SpeedFile : public ::testing::TestWithParam<TextRow> {};

TEST_P(SpeedFile, SetsOrIsRefused) {
  Speeds speeds;
  Problem problem;
  // "/speeds" is the name the problem line starts with, which is why each expected refusal begins
  // "refused: /speeds:".
  const bool usable = parseSpeedFile(GetParam().text, "/speeds", speeds, problem);
  EXPECT_EQ(describe(usable, speeds, problem), GetParam().expected);
}

// The last rows hit the limits by exactly one: ANulByte gives its length 25 (22 bytes of the first
// line plus "#", NUL, line feed) so the NUL is not cut off as a C string end; ALineTooLong's first
// line is "# " plus 4095 x's, 4097 bytes against the 4096 limit; TooLargeForASpeedFile holds 65537
// line feeds against the 65536 limit.
INSTANTIATE_TEST_SUITE_P(
    AsAShellReadsIt, SpeedFile,
    ::testing::Values(
        TextRow{"ASpeed", "GMA950CLOCK_SPEED=400\n", "GMA950CLOCK_SPEED=400"},
        TextRow{"NoSpeedLine", "# set a speed here\nOTHER=1\n", ""},
        TextRow{"CommentedOut", "#GMA950CLOCK_SPEED=400\n", ""},
        TextRow{"EmptyValue", "GMA950CLOCK_SPEED=\n", ""},
        TextRow{"DoubleQuotes", "GMA950CLOCK_SPEED=\"250\"\n", "GMA950CLOCK_SPEED=250"},
        TextRow{"SingleQuotes", "GMA950CLOCK_SPEED='200'\n", "GMA950CLOCK_SPEED=200"},
        TextRow{"BlanksAround", "  GMA950CLOCK_SPEED=250  \n", "GMA950CLOCK_SPEED=250"},
        TextRow{"Exported", "export GMA950CLOCK_SPEED=400\n", "GMA950CLOCK_SPEED=400"},
        TextRow{"TrailingComment", "GMA950CLOCK_SPEED=400 # fast\n", "GMA950CLOCK_SPEED=400"},
        TextRow{"QuotedThenAComment", "export GMA950CLOCK_SPEED='250'\t# quiet\n", "GMA950CLOCK_SPEED=250"},
        TextRow{"LastLineCounts", "GMA950CLOCK_SPEED=400\nGMA950CLOCK_SPEED=200\n", "GMA950CLOCK_SPEED=200"},
        TextRow{"NoLineFeedAtTheEnd", "GMA950CLOCK_SPEED=400", "GMA950CLOCK_SPEED=400"},
        TextRow{"CarriageReturnsAtLineEnds", "GMA950CLOCK_SPEED_ON_AC=400\r\nGMA950CLOCK_SPEED_ON_BAT=200\r\n",
                "GMA950CLOCK_SPEED_ON_AC=400 GMA950CLOCK_SPEED_ON_BAT=200"},
        TextRow{"OtherVariablesSuffix", "MY_GMA950CLOCK_SPEED=400\n", ""},
        TextRow{"EachVariable",
                "GMA950CLOCK_SPEED_ON_AC=400\nGMA950CLOCK_SPEED_ON_BAT=200\nGMA950CLOCK_SPEED=250\n"
                "GMA950CLOCK_SPEED_ON_SAV=200\nGMA950CLOCK_SPEED_ON_PRF=400\n",
                "GMA950CLOCK_SPEED=250 GMA950CLOCK_SPEED_ON_AC=400 GMA950CLOCK_SPEED_ON_BAT=200 "
                "GMA950CLOCK_SPEED_ON_SAV=200 GMA950CLOCK_SPEED_ON_PRF=400"},
        TextRow{"TheLastOfEachVariable", "GMA950CLOCK_SPEED_ON_AC=200\nGMA950CLOCK_SPEED_ON_AC=\"400\"\n",
                "GMA950CLOCK_SPEED_ON_AC=400"},
        TextRow{"NotASpeed", "GMA950CLOCK_SPEED=300\n", refused("GMA950CLOCK_SPEED=300", "GMA950CLOCK_SPEED")},
        TextRow{"LastLineIsNotASpeed", "GMA950CLOCK_SPEED=400\nGMA950CLOCK_SPEED=40\n",
                refused("GMA950CLOCK_SPEED=40", "GMA950CLOCK_SPEED")},
        TextRow{"BlanksAroundTheEqualsSign", "GMA950CLOCK_SPEED_ON_AC = 400\n",
                refused("GMA950CLOCK_SPEED_ON_AC = 400", "GMA950CLOCK_SPEED_ON_AC")},
        TextRow{"CommentWithoutABlank", "GMA950CLOCK_SPEED=400# fast\n",
                refused("GMA950CLOCK_SPEED=400# fast", "GMA950CLOCK_SPEED")},
        TextRow{"ShellCodeIsNotRun", "GMA950CLOCK_SPEED=400; touch /tmp/x\n",
                refused("GMA950CLOCK_SPEED=400; touch /tmp/x", "GMA950CLOCK_SPEED")},
        TextRow{"CommandSubstitution", "GMA950CLOCK_SPEED=$(echo 400)\n",
                refused("GMA950CLOCK_SPEED=$(echo 400)", "GMA950CLOCK_SPEED")},
        TextRow{"TrailingText", "GMA950CLOCK_SPEED_ON_BAT=200 x::\n",
                refused("GMA950CLOCK_SPEED_ON_BAT=200 x::", "GMA950CLOCK_SPEED_ON_BAT")},
        TextRow{"OneWrongVariableRefusesAll", "GMA950CLOCK_SPEED_ON_AC=400\nGMA950CLOCK_SPEED_ON_PRF=450\n",
                refused("GMA950CLOCK_SPEED_ON_PRF=450", "GMA950CLOCK_SPEED_ON_PRF")},
        TextRow{"ANulByte", std::string("GMA950CLOCK_SPEED=400\n#\0\n", 25),
                "refused: /speeds: cannot use it: line 2 holds the byte 0x00, which no text holds"},
        TextRow{"Binary", "GMA950CLOCK_SPEED=400\n\x1b[31m\x7f\n",
                "refused: /speeds: cannot use it: line 2 holds the byte 0x1b, which no text holds"},
        TextRow{"ALineTooLong", "# " + std::string(4095, 'x') + "\nGMA950CLOCK_SPEED=400\n",
                "refused: /speeds: cannot use it: line 1 is longer than 4096 bytes"},
        TextRow{"TooLargeForASpeedFile", std::string(65537, '\n'),
                "refused: /speeds: cannot use it: it holds more than 65536 bytes, which no speed file does"}),
    rowName);

// A temporary folder, removed with what it holds.
class Folder {
 public:
  Folder() {
    char pattern[] = "/tmp/gma950clock-policy-XXXXXX";
    // mkdtemp replaces the X's inside pattern itself, so on success pattern holds the created
    // folder's path; on failure path_ stays empty.
    path_ = mkdtemp(pattern) != nullptr ? pattern : "";
  }
  // Removes the folder and everything the test made in it, links and FIFOs included, through the
  // shell.
  ~Folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  // Joins a name onto the folder, so folder / "speeds" gives "<folder>/speeds".
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The stream is a temporary, so it is flushed and closed at the end of this statement, before the
// caller goes on to read the file.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// What no speed file is, on disk: refused with one line, at once.
TEST(SpeedFileOnDisk, WhatCannotBeReadIsRefusedWithOneLine) {
  Folder folder;
  // A folder, a FIFO and a link to itself: three paths that exist but hold no regular file to
  // read.
  ASSERT_EQ(mkdir((folder / "folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0644), 0);
  // The target "loop" is relative to the link's own folder, so the link names itself and opening
  // it fails with too many levels of links.
  ASSERT_EQ(symlink("loop", (folder / "loop").c_str()), 0);
  writeFile(folder / "speeds", "GMA950CLOCK_SPEED=250\n");
  // A missing file is usable and sets nothing (the empty description), whereas each of the others
  // must be refused with the reason shown.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"missing", ""},
      {"speeds", "GMA950CLOCK_SPEED=250"},
      {"folder", "refused: " + (folder / "folder") + ": cannot read it: Is a directory"},
      {"fifo", "refused: " + (folder / "fifo") + ": cannot read it: it is no regular file"},
      {"loop", "refused: " + (folder / "loop") + ": cannot read it: Too many levels of symbolic links"},
  };
  for (const auto& [name, expected] : rows) {
    Speeds speeds;
    Problem problem;
    const bool usable = readSpeedFile((folder / name).c_str(), speeds, problem);
    EXPECT_EQ(describe(usable, speeds, problem), expected) << name;
  }
}

// A file its reader may not read is refused too: as an ordinary user, where root reads any.
TEST(SpeedFileOnDisk, AFileItMayNotReadIsRefused) {
  Folder folder;
  writeFile(folder / "speeds", "GMA950CLOCK_SPEED=250\n");
  // Mode 0 denies the file to every user but root; the folder is opened to 0755 because mkdtemp
  // creates it 0700, and without that the read would be refused at the folder instead of the file.
  ASSERT_EQ(chmod((folder / "speeds").c_str(), 0), 0);
  ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
  int said[2];
  ASSERT_EQ(pipe(said), 0);
  const pid_t child = fork();
  if (child == 0) {
    // Only root changes user: group first, because after the user id is dropped setresgid would be
    // refused; exit status 2 marks that this machine cannot become 65534.
    if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(2);
    Speeds speeds;
    Problem problem;
    const std::string text = describe(readSpeedFile((folder / "speeds").c_str(), speeds, problem), speeds, problem);
    // The child reports through the pipe and leaves with _exit, so no destructor runs in it; the
    // child's Folder would otherwise remove the folder the parent still uses.
    _exit(write(said[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  // The parent closes its write end so the read below ends at end of file if the child dies
  // without writing.
  close(said[1]);
  char text[512] = {};
  // One read of at most 511 bytes, which leaves room for the buffer's final zero; the description
  // is a single short line.
  const ssize_t length = read(said[0], text, sizeof text - 1);
  close(said[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Status 2 only comes from the failed user change above, so the test is skipped rather than
  // failed.
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "root here cannot become the user nobody";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // A failed or empty read counts as the empty string, which then fails the comparison.
  EXPECT_EQ(std::string(text, length > 0 ? length : 0),
            "refused: " + (folder / "speeds") + ": cannot read it: Permission denied");
}

// SUPPLIES as words NAME=TYPE[:ONLINE_OR_SCOPE[:SCOPE]]: the third field is `online` for an
// adapter or charger, `scope` for a battery. NAME=gone is a supply listed that goes away as it is
// read (its link points nowhere).
void makeSupplies(const std::string& folder, const std::string& supplies) {
  std::istringstream words(supplies);
  for (std::string word; words >> word;) {
    // Each word is split at its first '=': "BAT1=Battery:System" gives the name BAT1 and the
    // fields Battery and System.
    const std::string name = word.substr(0, word.find('='));
    std::vector<std::string> fields;
    std::istringstream kinds(word.substr(word.find('=') + 1));
    for (std::string field; std::getline(kinds, field, ':');) fields.push_back(field);
    // A supply marked gone becomes a link to a path that does not exist, so it is listed yet
    // cannot be read.
    if (fields[0] == "gone") {
      ASSERT_EQ(symlink("/nowhere", (folder + "/" + name).c_str()), 0);
      continue;
    }
    ASSERT_EQ(mkdir((folder + "/" + name).c_str(), 0755), 0);
    writeFile(folder + "/" + name + "/type", fields[0] + "\n");
    // The second field goes to scope for a Battery and to online otherwise: "AC=Mains:1" writes
    // type "Mains" and online "1"; "wacom_ac_0=Mains:1:Device" also writes scope "Device".
    if (fields.size() > 1) writeFile(folder + "/" + name + (fields[0] == "Battery" ? "/scope" : "/online"), fields[1] + "\n");
    if (fields.size() > 2) writeFile(folder + "/" + name + "/scope", fields[2] + "\n");
  }
}

class PowerSupplies : public ::testing::TestWithParam<TextRow> {};

TEST_P(PowerSupplies, TellTheSource) {
  Folder folder;
  makeSupplies(folder.path(), GetParam().text);
  // Starting from kMains means a source reported as mains is only trusted when readPowerSource
  // returns true; otherwise the problem line is compared.
  PowerSource source = PowerSource::kMains;
  Problem problem;
  const bool known = readPowerSource(folder.path().c_str(), source, problem);
  // tail is given the folder path's length, and the expected unknown line carries no temporary
  // folder name.
  EXPECT_EQ(known ? getPowerSourceName(source) : "unknown: " + std::string(tail(problem.view(), folder.path().size())),
            GetParam().expected);
}

// As the rows expect: any online adapter or charger (USB online 2 included) means mains; a charger
// or battery of Device scope does not count; with no battery of system scope, even an offline
// adapter means mains.
INSTANTIATE_TEST_SUITE_P(
    AsTheKernelListsThem, PowerSupplies,
    ::testing::Values(TextRow{"AdapterOnline", "AC=Mains:1 BAT0=Battery", "mains"},
                      TextRow{"AdapterOffline", "AC=Mains:0 BAT0=Battery", "battery"},
                      TextRow{"AUsbChargerOnline", "AC=Mains:0 ucsi-source-psy-1=USB:1 BAT0=Battery", "mains"},
                      TextRow{"AChargerOfAnOlderType", "usb=USB_PD:1 BAT0=Battery", "mains"},
                      TextRow{"AUsbChargerOffline", "usb=USB:0 BAT0=Battery", "battery"},
                      TextRow{"AUsbPdChargerProgrammable", "AC=Mains:0 ucsi-source-psy-1=USB:2 BAT0=Battery", "mains"},
                      TextRow{"ATabletChargingIsADevices", "AC=Mains:0 wacom_ac_0=Mains:1:Device BAT0=Battery",
                              "battery"},
                      TextRow{"NoPowerSupplyADesktop", "", "mains"},
                      TextRow{"AdapterOfflineNoBattery", "AC=Mains:0", "mains"},
                      TextRow{"OnlyAMousesBattery", "AC=Mains:0 hidpp_battery0=Battery", "mains"},
                      TextRow{"ABatteryOfDeviceScope", "AC=Mains:0 pad=Battery:Device", "mains"},
                      TextRow{"ABatteryOfSystemScope", "AC=Mains:0 BAT1=Battery:System", "battery"},
                      TextRow{"ASupplyThatGoesAwayAsItIsRead", "AC=Mains:0 BAT0=Battery ucsi-source-psy-1=gone",
                              "unknown: : the power supply ucsi-source-psy-1 went away while it was read, three "
                              "times: the power source is not known"}),
    rowName);

// A row of what the speed file chooses: its text, the source ("mains" or "battery") and the
// profile noted (empty: none), and the line that says what it chose.
struct ChoiceRow {
  const char* name;
  const char* speeds;
  const char* source;
  const char* profile;
  const char* said;
};
void PrintTo(const ChoiceRow& row, std::ostream* out) { *out << row.name; }

class Choosing : public ::testing::TestWithParam<ChoiceRow> {};

TEST_P(Choosing, TheSpeedForTheSourceAndProfile) {
  Speeds speeds;
  Problem problem;
  ASSERT_TRUE(parseSpeedFile(GetParam().speeds, "/speeds", speeds, problem)) << problem.c_str();
  // Any source but "mains" is taken as battery; an empty profile stands for none noted.
  const Choice choice = choose(speeds, std::string(GetParam().source) == "mains" ? PowerSource::kMains : PowerSource::kBattery,
                               GetParam().profile);
  EXPECT_EQ(describeChoice(choice).view(), GetParam().said);
}

constexpr const char* kBoth = "GMA950CLOCK_SPEED_ON_AC=400\nGMA950CLOCK_SPEED_ON_BAT=200\n";
// Each variable here differs from its neighbour's value, so a row can tell which one was chosen:
// AC 400, BAT 250, SAV 200, PRF 400.
constexpr const char* kProfiles =
    "GMA950CLOCK_SPEED_ON_AC=400\nGMA950CLOCK_SPEED_ON_BAT=250\nGMA950CLOCK_SPEED_ON_SAV=200\nGMA950CLOCK_SPEED_ON_PRF=400\n";

// The rows trace the order of choice: the profile's own variable, else the source's own, else
// GMA950CLOCK_SPEED, else nothing; balanced and unknown profiles fall to the source's variable. A
// lambda names the rows because rowName takes only TextRow.
INSTANTIATE_TEST_SUITE_P(
    SpeedFile, Choosing,
    ::testing::Values(
        ChoiceRow{"OnMains", kBoth, "mains", "", "gma950clock: on mains power, GMA950CLOCK_SPEED_ON_AC asks for 400 MHz"},
        ChoiceRow{"OnBattery", kBoth, "battery", "",
                  "gma950clock: on battery power, GMA950CLOCK_SPEED_ON_BAT asks for 200 MHz"},
        ChoiceRow{"BatteryNoneOfItsOwn", "GMA950CLOCK_SPEED=250\nGMA950CLOCK_SPEED_ON_AC=400\n", "battery", "",
                  "gma950clock: on battery power, GMA950CLOCK_SPEED asks for 250 MHz"},
        ChoiceRow{"MainsNoneOfItsOwn", "GMA950CLOCK_SPEED_ON_BAT=200\nGMA950CLOCK_SPEED=250\n", "mains", "",
                  "gma950clock: on mains power, GMA950CLOCK_SPEED asks for 250 MHz"},
        ChoiceRow{"OnlyTheOtherSourcesLeavesItAsItIs", "GMA950CLOCK_SPEED_ON_AC=400\n", "battery", "",
                  "gma950clock: on battery power, no speed is chosen: register 0xF0 is left as it is"},
        ChoiceRow{"PowerSaverOnMains", kProfiles, "mains", "power-saver",
                  "gma950clock: on mains power in the power-saver profile, GMA950CLOCK_SPEED_ON_SAV asks for 200 MHz"},
        ChoiceRow{"PerformanceOnBattery", kProfiles, "battery", "performance",
                  "gma950clock: on battery power in the performance profile, GMA950CLOCK_SPEED_ON_PRF asks for 400 "
                  "MHz"},
        ChoiceRow{"BalancedTheSources", kProfiles, "battery", "balanced",
                  "gma950clock: on battery power in the balanced profile, GMA950CLOCK_SPEED_ON_BAT asks for 250 MHz"},
        ChoiceRow{"AProfileItDoesNotKnow", kProfiles, "mains", "low-power",
                  "gma950clock: on mains power in the low-power profile, GMA950CLOCK_SPEED_ON_AC asks for 400 MHz"},
        ChoiceRow{"PowerSaverNoneOfItsOwn", kBoth, "battery", "power-saver",
                  "gma950clock: on battery power in the power-saver profile, GMA950CLOCK_SPEED_ON_BAT asks for 200 "
                  "MHz"},
        ChoiceRow{"PowerSaversBesideOneSpeed", "GMA950CLOCK_SPEED=400\nGMA950CLOCK_SPEED_ON_SAV=250\n", "mains",
                  "power-saver",
                  "gma950clock: on mains power in the power-saver profile, GMA950CLOCK_SPEED_ON_SAV asks for 250 MHz"},
        ChoiceRow{"OnlyTheProfilesInBalanced", "GMA950CLOCK_SPEED_ON_SAV=200\n", "mains", "balanced",
                  "gma950clock: on mains power in the balanced profile, no speed is chosen: register 0xF0 is left "
                  "as it is"}),
    [](const ::testing::TestParamInfo<ChoiceRow>& info) { return std::string(info.param.name); });

class ProfileRecord : public ::testing::TestWithParam<TextRow> {};

TEST_P(ProfileRecord, NamesAProfileOrIsNonsense) {
  ProfileName profile;
  Problem problem;
  const bool usable = parseProfileRecord(GetParam().text, "/record", profile, problem);
  // An empty expected profile name means a usable record that notes no profile, as the Empty row
  // shows.
  EXPECT_EQ(usable ? std::string(profile.view()) : "nonsense: " + std::string(problem.view()), GetParam().expected);
}

// Only the first line counts, with blanks trimmed; names are not checked against a list; an
// unusable byte is shown as '?', and a long record is quoted as its first 32 bytes followed by
// "...".
INSTANTIATE_TEST_SUITE_P(
    AsTheFollowerNotesIt, ProfileRecord,
    ::testing::Values(TextRow{"AProfile", "power-saver\n", "power-saver"},
                      TextRow{"ItsFirstLineBlanksAside", " balanced\t\nperformance\n", "balanced"},
                      TextRow{"AProfileOfAnotherService", "low-power\n", "low-power"},
                      TextRow{"Empty", "", ""},
                      TextRow{"Binary", "power\x01saver\n",
                              "nonsense: /record: cannot use it: it notes no power profile but 'power?saver'"},
                      TextRow{"TooLong", std::string(300, 'a'),
                              "nonsense: /record: cannot use it: it notes no power profile but '" +
                                  std::string(32, 'a') + "...'"}),
    rowName);

// @auto's condition notes its choice, and chooses again until the source holds still: a plug that
// comes as the battery's choice is noted leaves mains's noted, and chosen. One that could not be
// made is noted once.
TEST(NotingAutosChoice, ChoosesAgainUntilWhatItNotedHolds) {
  std::vector<std::string> notes;
  bool plugged = false;
  // Traced by the expectations: 200 is noted, the note plugs the charger, choosing again gives
  // 400, that is noted too, and choosing once more gives 400 again, which matches the note and
  // ends the loop.
  Noted chose("200");
  noteUntilSettled(
      chose,
      [&](const Noted& noted) {
        notes.emplace_back(noted.view());
        plugged = true;
      },
      [&] { chose.assign(plugged ? "400" : "200"); });
  EXPECT_EQ(notes, (std::vector<std::string>{"200", "400"}));
  EXPECT_EQ(chose.view(), "400");

  notes.clear();
  Noted unusable("unusable: /speeds: cannot use 'GMA950CLOCK_SPEED=300'");
  // A choice that begins "unusable:" must be noted exactly once and never chosen again; the choose
  // callback fails the test if it is called.
  noteUntilSettled(
      unusable, [&](const Noted& noted) { notes.emplace_back(noted.view()); }, [] { ADD_FAILURE() << "chosen again"; });
  EXPECT_EQ(notes, std::vector<std::string>{std::string(unusable.view())});
}

}  // namespace
}  // namespace gma950clock
