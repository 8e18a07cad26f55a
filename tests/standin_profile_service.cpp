// SPDX-License-Identifier: GPL-2.0-or-later
// A stand-in for the desktop's power profile services and logind, driven line by line from
// standard input, for the resident service's tests on a bus of their own. It serves ActiveProfile at both services' paths
// and answers "ok" to each line once it is done:
//   own NAME | release NAME   takes or gives up a bus name
//   profile NAME              switches profile and announces it, as power-profiles-daemon does
//   nonsense                  announces an ActiveProfile that is no string
//   quiet                     from now on announces changes only of what a client has read, as
//                             tlp-pd does
//   forge-owner PID NAME      sends the connection of process PID alone a NameOwnerChanged that
//                             names this one the new owner of NAME, as any client may try
//   profile-to PID NAME       switches profile and tells the connection of process PID alone
//   wake                      announces PrepareForSleep(false), as logind does once the machine
//                             woke up (whether or not it owns logind's name)
#include GMA950CLOCK_SD_BUS_HEADER

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Service {
  const char* name;
  const char* path;
  bool read = false;
};

Service services[] = {{"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"},
                      {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"}};
std::string activeProfile = "balanced";
bool quiet = false;

int getActiveProfile(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                     sd_bus_error*) {
  static_cast<Service*>(userdata)->read = true;
  return sd_bus_message_append(reply, "s", activeProfile.c_str());
}

const sd_bus_vtable kProfiles[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveProfile", "s", getActiveProfile, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

int announce(sd_bus* bus, bool asNumber) {
  for (Service& service : services) {
    if (quiet && !service.read) continue;
    const int result =
        asNumber ? sd_bus_emit_signal(bus, service.path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                      "sa{sv}as", service.name, 1, "ActiveProfile", "i", 42, 0)
                 : sd_bus_emit_properties_changed(bus, service.path, service.name, "ActiveProfile", nullptr);
    if (result < 0) return result;
  }
  return 0;
}

// The unique name of the connection that process PID holds, or empty.
std::string connectionOf(sd_bus* bus, const std::string& pid) {
  sd_bus_message* names = nullptr;
  std::string found;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                         nullptr, &names, "") < 0) {
    return found;
  }
  sd_bus_message_enter_container(names, 'a', "s");
  for (const char* name = nullptr; found.empty() && sd_bus_message_read(names, "s", &name) > 0;) {
    if (name[0] != ':') continue;
    sd_bus_message* reply = nullptr;
    std::uint32_t owner = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", nullptr, &reply, "s", name) >= 0 &&
        sd_bus_message_read(reply, "u", &owner) > 0 && std::to_string(owner) == pid) {
      found = name;
    }
    sd_bus_message_unref(reply);
  }
  sd_bus_message_unref(names);
  return found;
}

// A signal to DESTINATION alone, its body appended by APPEND.
template <typename Append>
int sendTo(sd_bus* bus, const std::string& destination, const char* path, const char* interface, const char* member,
           Append append) {
  if (destination.empty()) return -ESRCH;
  sd_bus_message* signal = nullptr;
  int result = sd_bus_message_new_signal(bus, &signal, path, interface, member);
  if (result >= 0) result = sd_bus_message_set_destination(signal, destination.c_str());
  if (result >= 0) result = append(signal);
  if (result >= 0) result = sd_bus_send(bus, signal, nullptr);
  sd_bus_message_unref(signal);
  return result;
}

int command(sd_bus* bus, const std::string& line) {
  const std::size_t blank = line.find(' ');
  const std::string verb = line.substr(0, blank);
  const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
  if (verb == "own") return sd_bus_request_name(bus, argument.c_str(), 0);
  if (verb == "release") return sd_bus_release_name(bus, argument.c_str());
  if (verb == "profile") {
    activeProfile = argument;
    return announce(bus, false);
  }
  if (verb == "nonsense") return announce(bus, true);
  if (verb == "wake") {
    return sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                              0);
  }
  const std::size_t second = argument.find(' ');
  const std::string pid = argument.substr(0, second);
  const std::string name = second == std::string::npos ? "" : argument.substr(second + 1);
  if (verb == "forge-owner") {
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus, &unique);
    return sendTo(bus, connectionOf(bus, pid), "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                  [&](sd_bus_message* signal) { return sd_bus_message_append(signal, "sss", name.c_str(), "", unique); });
  }
  if (verb == "profile-to") {
    activeProfile = name;
    return sendTo(bus, connectionOf(bus, pid), services[0].path, "org.freedesktop.DBus.Properties",
                  "PropertiesChanged", [&](sd_bus_message* signal) {
                    return sd_bus_message_append(signal, "sa{sv}as", services[0].name, 1, "ActiveProfile", "s",
                                                 activeProfile.c_str(), 0);
                  });
  }
  if (verb == "quiet") {
    quiet = true;
    return 0;
  }
  return -EINVAL;
}

}  // namespace

int main() {
  sd_bus* bus = nullptr;
  int result = sd_bus_open_system(&bus);
  for (Service& service : services) {
    if (result >= 0) result = sd_bus_add_object_vtable(bus, nullptr, service.path, service.name, kProfiles, &service);
  }
  if (result < 0) {
    std::fprintf(stderr, "standin_profile_service: %s\n", std::strerror(-result));
    return 1;
  }
  std::string pending;
  for (;;) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    sd_bus_flush(bus);
    pollfd waited[] = {{STDIN_FILENO, POLLIN, 0}, {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
    poll(waited, 2, -1);
    if ((waited[0].revents & (POLLIN | POLLHUP)) == 0) continue;
    char chunk[256];
    const ssize_t length = read(STDIN_FILENO, chunk, sizeof chunk);
    if (length <= 0) return 0;
    pending.append(chunk, static_cast<std::size_t>(length));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      result = command(bus, pending.substr(0, end));
      sd_bus_flush(bus);
      std::printf("%s\n", result < 0 ? std::strerror(-result) : "ok");
      std::fflush(stdout);
    }
  }
}
