#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Benchmark driver inside a Debian guest on the lab's GMA 950, with the package installed and the
# speed file choosing 400 on mains and 200 on battery (under systemd, gma950clock@auto.service
# enabled), under any init: from the kernel's start, and from the init's (the harness's mark right
# before its first process becomes the init), to the model's log of the first write of 400's value
# at boot; over three real S3 cycles, from the model's reset at each resume to its log of that
# write again; and three times each, from the model's unplugging of its mains adapter to its log
# of 200's value, and from its plugging in to 400's. The medians are printed. Then what twenty
# change events of the adapter cost, as its driver raises them at firmware notifications with no
# change of source: from the first until udev has handled the last, and what that started (under
# systemd) has ended; nothing may be written. Times are the kernel's log stamps, which with
# counted instructions repeat whatever the host does.
exec >/dev/ttyS0 2>&1
# shellcheck source=lab/guest-lib.sh # where the harness puts it in the guest
. /lab/guest-lib.sh

# stamp TEXT: the kernel's stamp, in ms, of the first line in its log that holds TEXT.
stamp() {
  dmesg 2>/dev/null | awk -v text="$1" 'index($0, text) { sub(/^\[ */, ""); sub(/\].*/, ""); printf "%.0f\n", $0 * 1000; exit }'
}
written() { [ -n "$(stamp "gma950-model: 0xF0 <- $1")" ]; }
elogind_ready() { loginctl list-sessions >/dev/null 2>&1; }
suspended_and_set() { lab_suspend "$sleep_command" suspend && lab_wait 60 written 34640533; }
# measure FILE FROM TO: one more figure in FILE, the ms from the first line holding FROM to the
# first holding TO, once the log holds both.
measure() {
  lab_wait 60 written "${3##* }" || return 1
  echo $(($(stamp "$3") - $(stamp "$2"))) >>"$1"
}
# The profile daemon as each init has it (without systemd Debian ships no script for it: by hand,
# after polkitd, which it asks whether to switch), and the resident service, enabled as the docs
# say (under systemd it is gma950clock@auto.service, which runs already).
profile_started() {
  if [ "$(cat /lab/init)" = systemd ]; then
    systemctl start power-profiles-daemon
  else
    (setsid /usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 &)
    lab_wait 30 polkit_on_the_bus || return 1
    mkdir -p /var/lib/power-profiles-daemon
    (setsid /usr/libexec/power-profiles-daemon >/dev/null 2>&1 &)
    update-rc.d gma950clockd enable && /etc/init.d/gma950clockd start
  fi && lab_wait 30 profile_noted
}
polkit_on_the_bus() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'
}
profile_noted() { [ -e /run/gma950clockd/active-profile ]; }
# A mark in the kernel's log whenever the bus carries a switch of the profile to its daemon.
switches_watched() {
  (dbus-monitor --system "type='method_call',interface='org.freedesktop.DBus.Properties',member='Set',path='/net/hadess/PowerProfiles'" |
    while read -r line; do
      case $line in *member=Set*) echo "bench: switch seen" >/dev/kmsg ;; esac
    done) &
  sleep 2
}
# profile_measured PROFILE VALUE FILE: one more figure in FILE, from the switch to PROFILE as the
# bus saw it to the model's log of VALUE written; and in FILE-sent from dbus-send's start.
profile_measured() {
  dmesg -C
  echo "bench: profile $1" >/dev/kmsg
  dbus-send --system --print-reply --dest=net.hadess.PowerProfiles /net/hadess/PowerProfiles \
    org.freedesktop.DBus.Properties.Set string:net.hadess.PowerProfiles string:ActiveProfile "variant:string:$1" >/dev/null &&
    measure "$3" "bench: switch seen" "gma950-model: 0xF0 <- $2" &&
    measure "$3-sent" "bench: profile $1" "gma950-model: 0xF0 <- $2" && lab_settled
}
# The memory a process holds of its own (its unique set: private pages, clean and dirty), in kB.
own_memory() {
  awk '/^Private_(Clean|Dirty):/ { kb += $2 } END { print kb }' "/proc/$1/smaps_rollup"
}
# How often a process was put to sleep and woken, in all.
awakened() {
  awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n }' "/proc/$1/status"
}

# median FILE: the median of three figures, and the three.
median() { echo "$(sort -n "$1" | sed -n 2p) ms ($(tr '\n' ' ' <"$1" | sed 's/ $//'))"; }

if [ "$(cat /lab/init)" = systemd ]; then
  systemctl is-system-running --wait >/dev/null
  sleep_command=systemctl
else
  lab_check "elogind answers" lab_wait 60 elogind_ready
  sleep_command=loginctl
fi
lab_check "the clock was set at boot" lab_wait 60 written 34640533
boot=$(stamp 'gma950-model: 0xF0 <- 34640533')
init=$(stamp 'lab: starting')
: >/tmp/wakes
: >/tmp/unplugs
: >/tmp/plugs
for round in 1 2 3; do
  dmesg -C
  lab_check "suspend $round, and the clock set again" suspended_and_set
  measure /tmp/wakes 'gma950-model: 0xF0 back to' 'gma950-model: 0xF0 <- 34640533'
  dmesg -C
  lab_check "unplug $round, and the battery's speed set" lab_power unplug
  lab_check "the unplug's time" measure /tmp/unplugs 'gma950-model: mains unplugged' 'gma950-model: 0xF0 <- 34640534'
  dmesg -C
  lab_check "plug $round, and mains's speed set" lab_power plug
  lab_check "the plug's time" measure /tmp/plugs 'gma950-model: mains plugged in' 'gma950-model: 0xF0 <- 34640533'
done
# The desktop's power profile, where the guest has power-profiles-daemon: the resident service
# enabled and the speed file choosing 200 for power-saver, three times each from a switch to
# power-saver and back, made as the desktop makes it (the D-Bus property that powerprofilesctl sets
# too), to the model's log of the speed written: from the switch as the bus sees it (the desktop
# sends it from a process that runs already; dbus-send's own start is the benchmark's) and from
# dbus-send's start. Then what the service and its writer hold of memory of their own, and how
# often the service woke over a minute in which the battery's charge moved every five seconds.
profile=
if [ -x /usr/libexec/power-profiles-daemon ]; then
  printf 'GMA950CLOCK_SPEED_ON_AC=400\nGMA950CLOCK_SPEED_ON_BAT=200\nGMA950CLOCK_SPEED_ON_SAV=200\n' >/etc/default/gma950clock
  lab_check "the profile daemon and the follower started" profile_started
  lab_check "the switches seen on the bus" switches_watched
  : >/tmp/savers
  : >/tmp/balanced
  : >/tmp/savers-sent
  : >/tmp/balanced-sent
  for round in 1 2 3; do
    lab_check "power-saver $round, and its speed set" profile_measured power-saver 34640534 /tmp/savers
    lab_check "balanced $round, and mains's speed set" profile_measured balanced 34640533 /tmp/balanced
  done
  profile=", power-saver to set $(median /tmp/savers), balanced to set $(median /tmp/balanced)"
  profile="$profile (from dbus-send's start: $(median /tmp/savers-sent), $(median /tmp/balanced-sent))"
  if [ "$(cat /lab/init)" = systemd ]; then
    service=$(systemctl show -P MainPID gma950clock@auto.service)
  else
    service=$(cat /run/gma950clockd.pid)
  fi
  writer=$(grep -l "^PPid:[[:space:]]*$service\$" /proc/[0-9]*/status | head -n 1 | cut -d / -f 3)
  before=$(awakened "$service")
  for _ in 1 2 3 4 5 6 7 8 9 10 11 12; do
    sleep 5
    echo $(($(cat "$lab_parameters/battery_charge") - 1)) >"$lab_parameters/battery_charge"
  done
  profile="$profile, the service's own memory $(own_memory "$service") kB and its writer's $(own_memory "$writer") kB,"
  profile="$profile woken $(($(awakened "$service") - before)) times in 60 s of 12 battery events"
fi

dmesg -C
echo "bench: storm" >/dev/kmsg
for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  echo 1 >"$lab_parameters/mains_online"
done
lab_check "twenty change events handled" lab_settled
echo "bench: storm handled" >/dev/kmsg
lab_check "and nothing written" eval '! written 3464'
storm=$(($(stamp 'bench: storm handled') - $(stamp 'bench: storm')))
echo "bench: $(cat /lab/init) on $(uname -m): init's start to set $((boot - init)) ms, kernel's start to set $boot ms," \
  "resume to set $(median /tmp/wakes), unplug to set $(median /tmp/unplugs), plug to set $(median /tmp/plugs)," \
  "20 change events handled in $storm ms$profile"
lab_finish
