// SPDX-License-Identifier: GPL-2.0-or-later
// udev's messages on its netlink group: the header libudev's clients filter on in the kernel, and
// the checks of who sent one.
#include "daemon/udev_events.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "policy/bounded_text.h"

namespace gma950clock {
namespace {

// The group udev announces its events to; the kernel's are group 1.
constexpr std::uint32_t kUdevGroup = 2;
constexpr std::uint32_t kUdevMagic = 0xfeedcafe;

// The header udev puts in front of each message. Its magic, hashes and bloom filter are in network
// order, which the kernel's socket filter reads them in.
struct UdevHeader {
  char prefix[8];  // "libudev"
  std::uint32_t magic;
  std::uint32_t headerSize;
  std::uint32_t propertiesOffset;
  std::uint32_t propertiesLength;
  std::uint32_t subsystemHash;
  std::uint32_t devtypeHash;
  std::uint32_t tagBloomHigh;
  std::uint32_t tagBloomLow;
};

std::uint64_t bloomOf(const char* tag) {
  const std::uint32_t hash = hashAsUdev(tag);
  std::uint64_t bits = 0;
  for (int shift : {0, 6, 12, 18}) bits |= std::uint64_t{1} << (hash >> shift & 63);
  return bits;
}

std::uint32_t fromNetwork(std::uint32_t value) { return __builtin_bswap32(value); }

}  // namespace

std::uint32_t hashAsUdev(const char* text) {
  constexpr std::uint32_t kMultiplier = 0x5bd1e995;
  const std::size_t length = std::strlen(text);
  std::uint32_t hash = static_cast<std::uint32_t>(length);
  const auto* data = reinterpret_cast<const unsigned char*>(text);
  std::size_t left = length;
  for (; left >= 4; data += 4, left -= 4) {
    std::uint32_t word = data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    word *= kMultiplier;
    word ^= word >> 24;
    word *= kMultiplier;
    hash = hash * kMultiplier ^ word;
  }
  switch (left) {
    case 3:
      hash ^= static_cast<std::uint32_t>(data[2]) << 16;
      [[fallthrough]];
    case 2:
      hash ^= static_cast<std::uint32_t>(data[1]) << 8;
      [[fallthrough]];
    case 1:
      hash ^= data[0];
      hash *= kMultiplier;
      break;
    default:
      break;
  }
  hash ^= hash >> 13;
  hash *= kMultiplier;
  return hash ^ hash >> 15;
}

// udev's events of the power supplies that may change the source: every one but a change (a
// supply's driver loaded or gone: the properties begin with ACTION=, as udev sends them), and the
// changes of the adapters that the package's rules tag. A tag stays with its device for good, so
// a battery is never tagged: its ticks, every few seconds, are changes.
std::size_t makeUdevFilter(sock_filter* program) {
  const std::uint64_t bloom = bloomOf(kUdevTag);
  const auto high = static_cast<std::uint32_t>(bloom >> 32);
  const auto low = static_cast<std::uint32_t>(bloom);
  constexpr std::uint32_t kActionStart = 0x41435449;  // "ACTI"
  constexpr std::uint32_t kActionChange = 0x4f4e3d63;  // "ON=c"
  const sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(UdevHeader, magic)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kUdevMagic, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(UdevHeader, subsystemHash)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, hashAsUdev("power_supply"), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0),
      // The offset of the properties is in the host's order: its low byte first on x86, and
      // below 256 (udev's header is 40 bytes).
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, offsetof(UdevHeader, propertiesOffset)),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_IND, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kActionStart, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_IND, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kActionChange, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(UdevHeader, tagBloomHigh)),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, high),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(UdevHeader, tagBloomLow)),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, low),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, low, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
  };
  static_assert(sizeof filter / sizeof filter[0] == kUdevFilterLength);
  std::memcpy(program, filter, sizeof filter);
  return sizeof filter / sizeof filter[0];
}

int openUdevEvents(int given) {
  int fd = given;
  if (fd < 0) {
    fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1u << (kUdevGroup - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
  }
  sock_filter program[kUdevFilterLength];
  const sock_fprog filter = {static_cast<unsigned short>(makeUdevFilter(program)), program};
  const int on = 1;
  // A burst of plugs with nobody reading for a moment: room for them all.
  const int buffer = 256 * 1024;
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    close(fd);
    return -1;
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  return fd;
}

bool isUdevEvent(const char* message, std::size_t length, std::uint32_t groups, std::uint32_t uid) {
  if (groups != 1u << (kUdevGroup - 1) || uid != 0 || length < sizeof(UdevHeader)) return false;
  UdevHeader header;
  std::memcpy(&header, message, sizeof header);
  if (std::memcmp(header.prefix, "libudev", 8) != 0 || fromNetwork(header.magic) != kUdevMagic ||
      header.propertiesOffset > length || header.propertiesLength > length - header.propertiesOffset) {
    return false;
  }
  // The bloom filter may let another tag's event through: the tags themselves say, for a change.
  const std::string_view properties(message + header.propertiesOffset, header.propertiesLength);
  for (std::size_t start = 0; start < properties.size();) {
    std::size_t end = properties.find('\0', start);
    if (end == std::string_view::npos) end = properties.size();
    const std::string_view property(properties.data() + start, end - start);
    if (startsWith(property, "ACTION=") && property != "ACTION=change") return true;
    if ((startsWith(property, "TAGS=") || startsWith(property, "CURRENT_TAGS=")) &&
        property.find(":gma950clock:") != std::string_view::npos) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

namespace {

// One message: -1 where none waits, 1 where it is ours, 0 for anything else.
int receiveOne(int fd) {
  static char message[8192];
  sockaddr_nl sender = {};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec vector = {message, sizeof message};
  msghdr header = {};
  header.msg_name = &sender;
  header.msg_namelen = sizeof sender;
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t length;
  while ((length = recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (length < 0) return -1;
  if (length == 0 || (header.msg_flags & MSG_TRUNC) != 0) return 0;
  std::uint32_t uid = ~0u;
  for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr; part = CMSG_NXTHDR(&header, part)) {
    if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_CREDENTIALS) {
      ucred credentials;
      std::memcpy(&credentials, CMSG_DATA(part), sizeof credentials);
      uid = credentials.uid;
    }
  }
  return isUdevEvent(message, static_cast<std::size_t>(length), sender.nl_groups, uid) ? 1 : 0;
}

}  // namespace

bool receiveUdevEvents(int fd) {
  bool heard = false;
  // A burst is read to its end, or to a bound: a flood waits for the next turn.
  for (int messages = 0; messages < 64; ++messages) {
    const int got = receiveOne(fd);
    if (got < 0) break;
    heard = heard || got > 0;
  }
  return heard;
}

}  // namespace gma950clock
