// SPDX-License-Identifier: GPL-2.0-or-later
// The resident service's parts that stand between it and the world: the writer and the filter the
// kernel holds it to, on a configuration file of the test's own; and the filter and the checks that
// let only udev's tagged events of the power supplies through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/register_writer.h"
#include "daemon/udev_events.h"

namespace gma950clock {
namespace {

// A configuration file of the test's own, 00:02.0 a GMA 950 at its power-on value.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gma950clock-config-XXXXXX";
    fd_ = mkstemp(pattern);
    ASSERT_GE(fd_, 0);
    path_ = pattern;
    unsigned char bytes[256] = {0x86, 0x80, 0xae, 0x27};
    bytes[0xF0] = 0x30, bytes[0xF1] = 0x05, bytes[0xF2] = 0x64, bytes[0xF3] = 0x34;
    ASSERT_EQ(pwrite(fd_, bytes, sizeof bytes, 0), static_cast<ssize_t>(sizeof bytes));
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  std::uint32_t at(off_t offset) const {
    unsigned char bytes[4] = {};
    EXPECT_EQ(pread(fd_, bytes, 4, offset), 4);
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  }

  int fd_ = -1;
  std::string path_;
};

// The writer reads the register, writes a setting's value when asked by index, and ends when the
// service is gone.
TEST_F(ConfigFile, TheWriterWritesTheSettingAskedFor) {
  RegisterWriter writer;
  ASSERT_TRUE(writer.start(fd_));
  WriterAnswer answer;
  ASSERT_TRUE(writer.read(answer));
  EXPECT_EQ(answer.read, 1);
  EXPECT_EQ(answer.identity, 0x27AE8086u);
  EXPECT_EQ(answer.before, 0x34640530u);
  ASSERT_TRUE(writer.write(2, answer));
  EXPECT_EQ(static_cast<WriteFailure>(answer.failure), WriteFailure::kNone);
  EXPECT_EQ(answer.before, 0x34640530u);
  EXPECT_EQ(answer.after, 0x34640534u);
  EXPECT_EQ(at(0xF0), 0x34640534u);
  ASSERT_TRUE(writer.write(7, answer)) << "an index beyond the table is answered, and refused";
  EXPECT_EQ(answer.error, EINVAL);
  EXPECT_EQ(at(0xF0), 0x34640534u);
}

// Under the filter, the kernel refuses every write but 4 bytes at 0xF0 of the configuration file,
// and every call but the few the writer makes.
TEST_F(ConfigFile, TheFilterRefusesAnyOtherWrite) {
  int requests[2], answers[2];
  ASSERT_EQ(pipe(requests), 0);
  ASSERT_EQ(pipe(answers), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (!installRegisterFilter(fd_, requests[0], answers[1])) _exit(100);
    const unsigned char value[4] = {0x33, 0x05, 0x64, 0x34};
    // The kernel's own calls, and its own end, past the sanitizers' wrappers, which would map
    // memory the filter refuses them.
    auto refused = [](long result) { return result < 0 && errno == EPERM; };
    int failed = 0;
    // Allowed: the clock register.
    failed |= (pwrite(fd_, value, 4, 0xF0) == 4 ? 0 : 1);
    // Refused: the command register, two bytes, eight, write(), a dup of it, opening anything.
    failed |= (refused(pwrite(fd_, value, 4, 0x04)) ? 0 : 2);
    failed |= (refused(pwrite(fd_, value, 2, 0xF0)) ? 0 : 4);
    failed |= (refused(pwrite64(fd_, value, 4, 0xF0 + (1ll << 32))) ? 0 : 8);
    failed |= (refused(syscall(SYS_write, fd_, value, 4)) ? 0 : 16);
    failed |= (refused(syscall(SYS_dup, fd_)) ? 0 : 32);
    failed |= (refused(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY)) ? 0 : 64);
    syscall(SYS_exit_group, failed);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(at(0xF0), 0x34640533u);
  EXPECT_EQ(at(0x04), 0u);
}

// udev's message: its header as libudev's clients read it, then the properties.
std::string udevMessage(const std::string& subsystem, const std::string& tags, const std::string& action = "change") {
  using namespace std::string_literals;
  const std::string properties = "ACTION="s + action + "\0SUBSYSTEM="s + subsystem + "\0TAGS="s + tags + "\0"s;
  std::string message(40, '\0');
  std::memcpy(message.data(), "libudev", 8);
  auto put = [&](std::size_t offset, std::uint32_t value) {
    const std::uint32_t network = __builtin_bswap32(value);
    std::memcpy(message.data() + offset, &network, 4);
  };
  put(8, 0xfeedcafe);
  put(12, 40);
  // Offsets and lengths in the host's order, as udev writes them.
  const std::uint32_t offset = 40, length = static_cast<std::uint32_t>(properties.size());
  std::memcpy(message.data() + 16, &offset, 4);
  std::memcpy(message.data() + 20, &length, 4);
  put(24, hashAsUdev(subsystem.c_str()));
  std::uint64_t bloom = 0;
  for (std::size_t start = 1; start < tags.size();) {
    const std::size_t end = tags.find(':', start);
    const std::string tag = tags.substr(start, end - start);
    const std::uint32_t hash = hashAsUdev(tag.c_str());
    for (int shift : {0, 6, 12, 18}) bloom |= std::uint64_t{1} << (hash >> shift & 63);
    start = end + 1;
  }
  put(32, static_cast<std::uint32_t>(bloom >> 32));
  put(36, static_cast<std::uint32_t>(bloom));
  return message + properties;
}

// What the kernel's socket filter lets through, and what the service then takes: a row each.
struct FilterRow {
  const char* name;
  std::string message;
  bool passes;
};

TEST(UdevEvents, TheFilterLetsOnlyTheTaggedSupplyEventsThrough) {
  const std::vector<FilterRow> rows = {
      {"an adapter's change, tagged", udevMessage("power_supply", ":gma950clock:"), true},
      {"tagged among others", udevMessage("power_supply", ":seat:gma950clock:uaccess:"), true},
      {"a battery's tick, not tagged", udevMessage("power_supply", ":"), false},
      {"a battery's driver loaded, not tagged", udevMessage("power_supply", ":", "add"), true},
      {"another subsystem's device added", udevMessage("input", ":", "add"), false},
      {"another subsystem's", udevMessage("input", ":gma950clock:"), false},
      {"the kernel's own uevent", std::string("change@/devices/x/power_supply/AC\0ACTION=change\0", 48), false},
  };
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  sock_filter program[kUdevFilterLength];
  const sock_fprog filter = {static_cast<unsigned short>(makeUdevFilter(program)), program};
  ASSERT_EQ(setsockopt(pair[1], SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter), 0);
  for (const FilterRow& row : rows) {
    ASSERT_EQ(send(pair[0], row.message.data(), row.message.size(), 0), static_cast<ssize_t>(row.message.size()));
    char received[1024];
    const ssize_t length = recv(pair[1], received, sizeof received, MSG_DONTWAIT);
    EXPECT_EQ(length > 0, row.passes) << row.name;
  }
  close(pair[0]);
  close(pair[1]);
}

// What came through the filter counts where udev sent it to its group as root: a message sent to
// the service alone (as any user may), or by another user, changes nothing; nor does one whose
// bloom filter let it through for another tag.
TEST(UdevEvents, OnlyUdevsOwnAnnouncementsCount) {
  const std::string tagged = udevMessage("power_supply", ":gma950clock:");
  const std::string other = udevMessage("power_supply", ":gma950clockx:");
  EXPECT_TRUE(isUdevEvent(tagged.data(), tagged.size(), 2, 0));
  EXPECT_FALSE(isUdevEvent(tagged.data(), tagged.size(), 0, 0)) << "to the service alone";
  EXPECT_FALSE(isUdevEvent(tagged.data(), tagged.size(), 2, 1000)) << "from a user";
  EXPECT_FALSE(isUdevEvent(other.data(), other.size(), 2, 0)) << "another tag";
  const std::string added = udevMessage("power_supply", ":", "add");
  EXPECT_TRUE(isUdevEvent(added.data(), added.size(), 2, 0)) << "a supply added";
  EXPECT_FALSE(isUdevEvent(tagged.data(), 30, 2, 0)) << "cut short";
}

// On the kernel's own socket of udev's group, as the service opens it: a tagged message that
// another process sends to the service alone gets through the filter, and counts for nothing.
// (Nothing is sent to the group: every listener of this machine would hear it.)
TEST(UdevEvents, AMessageToTheServiceAloneIsNoEvent) {
  const int events = openUdevEvents(-1);
  if (events < 0) GTEST_SKIP() << "no uevent socket here: " << std::strerror(errno);
  sockaddr_nl service = {};
  socklen_t length = sizeof service;
  ASSERT_EQ(getsockname(events, reinterpret_cast<sockaddr*>(&service), &length), 0);
  const int sender = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  ASSERT_GE(sender, 0);
  sockaddr_nl to = {};
  to.nl_family = AF_NETLINK;
  to.nl_pid = service.nl_pid;
  const std::string tagged = udevMessage("power_supply", ":gma950clock:");
  ASSERT_EQ(sendto(sender, tagged.data(), tagged.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(tagged.size()))
      << std::strerror(errno);
  pollfd waiting = {events, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 2000), 1) << "the message did not come through the filter";
  EXPECT_FALSE(receiveUdevEvents(events));
  close(sender);
  close(events);
}

}  // namespace
}  // namespace gma950clock
