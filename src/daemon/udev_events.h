// SPDX-License-Identifier: GPL-2.0-or-later
// The power supplies' events, as udev announces them once its rules have run: the rules of the
// package tag a mains adapter's and a USB charger's changes, and any supply's coming, with
// "gma950clock", and a socket filter in the kernel lets only those through. The kernel's own
// uevents cannot be filtered so: a classic BPF program has no loops, and their subsystem and
// type lie at offsets that the device's path moves, so a battery whose charge is announced every
// few seconds would wake the service every time.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>

namespace gma950clock {

// The tag the package's udev rules give the events the service follows.
inline constexpr const char* kUdevTag = "gma950clock";

// MurmurHash2, as udev hashes the subsystem and the tags it announces.
std::uint32_t hashAsUdev(const char* text);

// The socket filter: udev's messages (magic and header) of the subsystem power_supply, each but a
// change, and the changes that carry the tag's bits in their tags' bloom filter. Returns the
// number of instructions written to PROGRAM, which must hold kUdevFilterLength.
inline constexpr std::size_t kUdevFilterLength = 22;
std::size_t makeUdevFilter(sock_filter* program);

// A netlink socket of udev's group, given (by systemd) or opened, with the filter attached and
// credentials passed along. Returns -1 where it cannot be had.
int openUdevEvents(int given);

// Reads the messages waiting at FD: true where one of them is udev's, as the filter lets it
// through, sent to the group (no client may send one to the service alone) by root, and tagged
// so. Anything else changes nothing.
bool receiveUdevEvents(int fd);
// The same for a message already read, with its sender's group and user.
bool isUdevEvent(const char* message, std::size_t length, std::uint32_t groups, std::uint32_t uid);

}  // namespace gma950clock
