# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced inside the lab's guests: named checks, the machine the harness meant to boot, the ACPI
# S3 cycle with an RTC alarm to wake from, and the verdict the harness reads off the serial console.
# shellcheck shell=sh

lab_failed=0

# lab_check NAME COMMAND...: one "ok" or "FAIL" line per check.
lab_check() {
  lab_name=$1
  shift
  if "$@"; then
    echo "lab: ok: $lab_name"
  else
    echo "lab: FAIL: $lab_name"
    lab_failed=$((lab_failed + 1))
  fi
}

# lab_wait SECONDS COMMAND...: polls until COMMAND succeeds; fails after SECONDS.
lab_wait() {
  lab_left=$1
  shift
  until "$@"; do
    [ "$lab_left" -gt 0 ] || return 1
    lab_left=$((lab_left - 1))
    sleep 1
  done
}

# Whether this is the machine the harness booted: /lab/machine holds what `uname -m` says there,
# the CPU's model name (nothing: any model) and the number of processors.
lab_is_expected_machine() {
  { read -r lab_expected_uname; read -r lab_expected_model; read -r lab_expected_processors; } </lab/machine
  lab_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
  lab_processors=$(grep -c '^processor' /proc/cpuinfo)
  echo "lab: machine: $(uname -m), $lab_model, $lab_processors processor(s)"
  [ "$(uname -m)" = "$lab_expected_uname" ] && [ "$lab_processors" = "$lab_expected_processors" ] &&
    case $lab_model in *"$lab_expected_model"*) ;; *) false ;; esac
}

# Loads the lab's GMA 950 model into the kernel where the harness put it in (/lab), and lets the
# kernel's log say so. PCI 00:02.0 is then 8086:27ae, and its clock select reads 34640530.
lab_load_model() {
  [ -e /lab/gma950_model.ko ] || return 0
  insmod /lab/gma950_model.ko "$@" && [ "$(cat /sys/bus/pci/devices/0000:00:02.0/vendor)" = 0x8086 ]
}

# The clock select of 00:02.0 as the kernel reads it, in hex.
lab_register() {
  od -A n -t x4 -j 240 -N 4 /sys/bus/pci/devices/0000:00:02.0/config | tr -d ' '
}

# The model's lines in the kernel's log since the last check of lab_clock_after (or since boot, or
# since the log was cleared), a word each: "r" for the reset to the power-on value, else the value
# written; what was logged before the init system started (the harness's "lab: starting" mark) is
# "early:WORD", what came after the init's multi-user mark before the next check "late:WORD" (the
# runlevel, or the target, that the clock waited for up to 1.5.0: "lab: multi-user"). "-": nothing.
lab_model_log() {
  dmesg | awk '
    function word(w) { seen = seen " " (late ? "late:" : "") w }
    /lab: clock checked after / { seen = ""; late = 0; next }
    /lab: starting / { gsub(/ /, " early:", seen) }
    /lab: multi-user/ { late = 1 }
    /gma950-model: 0xF0 back to / { word("r") }
    /gma950-model: 0xF0 <- / { word($NF) }
    END { print seen == "" ? "-" : substr(seen, 2) }'
}

# lab_clock_is EVENT: whether the register and the model's log are what the row of EVENT in the
# harness's table of expectations (/lab/clock_expectations) says; a log of "*" is any.
lab_clock_is() {
  lab_expected=$(awk -v event="$1" '$1 == event { $1 = ""; print substr($0, 2) }' /lab/clock_expectations)
  lab_seen="$(lab_register) $(lab_model_log)"
  case $lab_expected in
    "") false ;;
    *" *") [ "${lab_seen%% *}" = "${lab_expected%% *}" ] ;;
    *) [ "$lab_seen" = "$lab_expected" ] ;;
  esac
}

# lab_clock_after EVENT: waits until the register and the model's log show what the table says of
# EVENT, prints what they show, and marks the kernel's log, so that the next check sees only what
# comes after.
lab_clock_after() {
  lab_wait 30 lab_clock_is "$1"
  lab_status=$?
  echo "lab: after $1, 0xF0 and the model's log since the check before: $lab_seen (expected: $lab_expected)"
  echo "lab: clock checked after $1" >/dev/kmsg
  return "$lab_status"
}

# lab_display_manager_found EVENT: whether the stand-in display manager (lab/display-manager), once
# it started, found register 0xF0 as the row of EVENT says it is after that event: the login
# screen drew at the speed set at boot.
lab_display_manager_found() {
  lab_wait 60 sh -c 'dmesg | grep -q "lab: display manager found 0xF0 = "'
  lab_found=$(dmesg | sed -n 's/.*lab: display manager found 0xF0 = //p' | head -n 1)
  lab_expected=$(awk -v event="$1" '$1 == event { print $2 }' /lab/clock_expectations)
  echo "lab: the display manager found 0xF0 = ${lab_found:-nothing} as it started (expected: $lab_expected)"
  [ -n "$lab_found" ] && [ "$lab_found" = "$lab_expected" ]
}

# lab_report BEFORE AFTER SPEED: what the program prints when it sets SPEED, with the masked
# register BEFORE and AFTER.
lab_report() {
  lab_rule='**************************************************************************'
  printf '\n%s\n%s\n%s\n\n' "$lab_rule" 'gma950clock - Intel(R) GMA 950 graphics core clock switch for Linux' "$lab_rule"
  printf '%s\n' 'Sets the graphics core clock to 400, 250 or 200 MHz.' \
    'Run it as root; the clock returns to its default on resume from standby.' ''
  printf 'Hacking hardware registers now...\n\n%s\n%s\n\n' "$1" "$2"
  printf 'Done - GMA 950 should now be running at a speed of %s MHz\n\n' "$3"
  printf '%s\n%s\n%s\n\n' "$lab_rule" 'Exiting. Note: on return from standby the setting will be reset to default ' "$lab_rule"
}

# lab_power plug|unplug|charge|unplug-asleep|usb-pd|usb-off|tablet-on|tablet-off: the laptop's
# mains adapter plugged in or unplugged, the battery's charge moving on its own, the adapter
# unplugged while the machine sleeps (the model raises the change at the next wake, as the
# kernel's ACPI driver does), a USB Power Delivery charger online ("2") or off line at its USB-C
# port, a drawing tablet's cable charging it or not. Returns once udev has handled the kernel's
# change events, and, under systemd, what they started has ended.
lab_parameters=/sys/module/gma950_model/parameters
lab_power() {
  case $1 in
    plug | unplug)
      lab_online=1
      [ "$1" = plug ] || lab_online=0
      echo "$lab_online" >"$lab_parameters/mains_online" &&
        lab_wait 10 lab_udev_shows AC "POWER_SUPPLY_ONLINE=$lab_online"
      ;;
    usb-pd | usb-off)
      lab_online=2
      [ "$1" = usb-pd ] || lab_online=0
      echo "$lab_online" >"$lab_parameters/usb_online" &&
        lab_wait 10 lab_udev_shows ucsi-source-psy-lab "POWER_SUPPLY_ONLINE=$lab_online"
      ;;
    tablet-on | tablet-off)
      lab_online=1
      [ "$1" = tablet-on ] || lab_online=0
      echo "$lab_online" >"$lab_parameters/tablet_charging" &&
        lab_wait 10 lab_udev_shows wacom_ac_lab "POWER_SUPPLY_ONLINE=$lab_online"
      ;;
    charge)
      lab_charge=$(($(cat "$lab_parameters/battery_charge") - 1))
      echo "$lab_charge" >"$lab_parameters/battery_charge" &&
        lab_wait 10 lab_udev_shows BAT0 "POWER_SUPPLY_CAPACITY=$lab_charge"
      ;;
    unplug-asleep) echo 0 >"$lab_parameters/mains_online_at_wake" ;;
    *) false ;;
  esac && lab_settled
}

# A step before the init starts: the power supplies' drivers taken away, and loaded again when
# udev's first pass at boot reaches the GMA 950, as Debian's udev loads the ac and battery modules
# by their modalias.
lab_drivers_at_coldplug() {
  echo 0 >"$lab_parameters/drivers_loaded" && mkdir -p /etc/udev/rules.d &&
    echo 'ACTION=="add", SUBSYSTEM=="pci", KERNEL=="0000:00:02.0", RUN+="/bin/sh -c '"'"'echo 1 >'"$lab_parameters"'/drivers_loaded'"'"'"' \
      >/etc/udev/rules.d/60-lab-drivers.rules
}

# lab_power_after EVENT ROW: the adapter or the battery as lab_power makes it, and the clock after
# it as lab_clock_after checks it.
lab_power_after() {
  lab_power "$1" && lab_clock_after "$2"
}

# lab_bounce_after plug|unplug GAP ROW: the adapter plugged in, then unplugged and plugged in
# again GAP seconds later (or the other way round), as a loose connector does; once udev and what
# it started are done, the clock as lab_clock_after checks it. GAP "chosen" waits instead until
# gma950clock@auto.service has chosen the speed for the other source (it hands it over in
# /run/gma950clock.source-speed), so that the second change comes while the rest of that start
# runs.
lab_bounce_after() {
  lab_online=1
  [ "$1" = plug ] || lab_online=0
  lab_power "$1" && rm -f /run/gma950clock.source-speed &&
    echo $((1 - lab_online)) >"$lab_parameters/mains_online" || return 1
  if [ "$2" = chosen ]; then
    lab_wait 30 lab_chosen
  else
    sleep "$2"
  fi
  echo "$lab_online" >"$lab_parameters/mains_online" &&
    lab_wait 10 lab_udev_shows AC "POWER_SUPPLY_ONLINE=$lab_online" && lab_settled && lab_clock_after "$3"
}

# Within a second, whether @auto has handed a speed over.
lab_chosen() {
  for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    [ ! -e /run/gma950clock.source-speed ] || return 0
    sleep 0.05
  done
  false
}

# lab_udev_shows SUPPLY PROPERTY: whether udev has handled the supply's last event.
lab_udev_shows() {
  udevadm info -q property "/sys/class/power_supply/$1" | grep -qx "$2"
}

# Once udev has handled every event queued, and systemd has no job left that they started.
lab_settled() {
  udevadm settle
  [ ! -d /run/systemd/system ] || lab_wait 30 lab_no_jobs
}

lab_no_jobs() {
  [ -z "$(systemctl list-jobs --no-legend)" ]
}

# The system log: systemd's journal; without systemd, busybox's syslogd keeps it in memory
# (logread) unless /etc/syslog.conf names files, as Debian 13's does (the harness makes that one
# file for every facility), and rsyslog, as Debian sets it up, writes /var/log/syslog.
lab_system_log() {
  if [ -d /run/systemd/system ]; then
    journalctl -q -o short
  elif [ -e /etc/syslog.conf ] || [ -e /etc/rsyslog.conf ]; then
    cat /var/log/syslog
  else
    logread
  fi
}

# The resident service, gma950clockd, under any init, with the speed file choosing 400 on mains, 250
# on battery and 200 for power-saver: it follows the power source (where udev's rules tag the
# supplies' events for it), each wake, and the desktop's power profile. The driver says how its
# init enables the service (profile_service_enabled), kills it with SIGKILL (profile_service_killed:
# under systemd, which starts it again, until it runs again; elsewhere until its init stopped it),
# starts it again (profile_service_started), stops and disables it (profile_service_disabled),
# starts and stops the profile daemon (profile_daemon start|stop), and how it suspends
# (profile_suspended). The daemon is power-profiles-daemon, switched as the desktop switches it,
# with powerprofilesctl, or tlp-pd, with tlpctl.
lab_profile_record=/run/gma950clockd/active-profile

# lab_profile_after PROFILE ROW COMMAND...: runs COMMAND; once the service noted PROFILE ("none":
# none followed) and applied the speed, the clock as lab_clock_after checks ROW.
lab_profile_after() {
  lab_profile=$1 lab_row=$2
  shift 2
  "$@" >/dev/null 2>&1 || return 1
  if ! lab_wait 30 lab_profile_noted "$lab_profile"; then
    echo "lab: the service noted $(cat "$lab_profile_record" 2>/dev/null || echo none), not $lab_profile"
    return 1
  fi
  # The speed the service applies once it noted the profile, or the reader's where it runs none.
  sleep 1
  [ ! -e /run/gma950clock.lock ] || flock /run/gma950clock.lock true
  lab_settled && lab_clock_after "$lab_row"
}

lab_profile_noted() {
  lab_noted=none
  [ ! -e "$lab_profile_record" ] || read -r lab_noted <"$lab_profile_record"
  [ "$lab_noted" = "$1" ]
}

# Switches the profile as the desktop does, and tells the daemon's own.
lab_profile_set() {
  if command -v powerprofilesctl >/dev/null; then powerprofilesctl set "$1"; else tlpctl "$1"; fi
}
lab_profile_get() {
  if command -v powerprofilesctl >/dev/null; then powerprofilesctl get; else tlpctl get; fi
}

# The daemon started: once it answers, the follower notes the profile it says, and the clock is
# as ROW says.
lab_profile_daemon_started() {
  profile_daemon start && lab_wait 30 lab_profile_answers &&
    lab_profile_after "$(lab_profile_get)" "$1" true
}
lab_profile_answers() { lab_profile_get >/dev/null 2>&1; }

# Holds power-saver while a command runs, as GNOME's saver does on low battery; released by
# lab_profile_released.
lab_profile_held() {
  powerprofilesctl launch -p power-saver -r lab -- sleep 15 >/dev/null 2>&1 &
  lab_hold=$!
}
lab_profile_released() {
  wait "$lab_hold"
}

# Ten switches in a row, ending in balanced.
lab_profile_flipped() {
  for _ in 1 2 3 4 5; do
    lab_profile_set power-saver && lab_profile_set balanced || return 1
  done
}

# The service's one line, once the daemon left, however often the power source changed since.
lab_profile_left_logged_once() {
  [ "$(lab_system_log | grep -c 'gma950clock.*: the power profile service left the system bus')" -eq 1 ]
}

# How many times the service wrote register 0xF0, as the system log says.
lab_service_writes() {
  lab_system_log | grep -c 'gma950clockd: .*: register 0xF0 was'
}
lab_service_wrote() { [ "$(lab_service_writes)" -eq "$1" ]; }

# Suspended and woken: the service, not another, wrote once since.
lab_service_woke() {
  lab_writes=$(lab_service_writes)
  dmesg -C
  lab_suspend profile_suspended && lab_clock_after suspend && lab_wait 10 lab_service_wrote $((lab_writes + 1))
}

profile_daemon_installed() { [ -e /usr/libexec/power-profiles-daemon ] || [ -e /usr/sbin/tlp-pd ]; }

# lab_follows_the_profile SPEED_FILE: the rows, in order. tlp-pd gets the first switch and back.
lab_follows_the_profile() {
  # The rows begin without the service and without a profile daemon, whichever the boot started.
  profile_service_disabled >/dev/null 2>&1
  ! profile_daemon_installed || profile_daemon stop >/dev/null 2>&1
  cp "$1" /tmp/speeds-aside
  printf 'GMA950CLOCK_SPEED_ON_AC=400\nGMA950CLOCK_SPEED_ON_BAT=250\nGMA950CLOCK_SPEED_ON_SAV=200\n' >"$1"
  [ "$(cat "$lab_parameters/mains_online")" = Y ] || lab_power plug
  # Without udev's rules the plug wrote nothing, and the register may hold the battery's speed.
  lab_started=profile-none
  [ "$(lab_register)" = 34640533 ] || lab_started=plug
  lab_check "the service enabled, no profile daemon: mains's speed, where the register did not hold it" \
    lab_profile_after none "$lab_started" profile_service_enabled
  if [ -e /usr/lib/udev/rules.d/85-gma950clock.rules ]; then
    lab_check "no profile daemon, unplugged: the battery's speed" lab_power_after unplug profile-battery
    lab_check "plugged in again: mains's" lab_power_after plug plug
  else
    lab_check "without udev's rules, unplugged: nothing" lab_power_after unplug unplug-without-udev
    lab_check "and plugged in again" lab_power_after plug profile-none
  fi
  lab_check "suspended and woken: the service set the speed again" lab_service_woke
  if profile_daemon_installed; then
    lab_check "the profile daemon started (power-profiles-daemon in balanced, tlp-pd in performance): nothing" \
      lab_profile_daemon_started profile-none
    lab_check "power-saver: its speed, once" lab_profile_after power-saver profile-saver lab_profile_set power-saver
    lab_check "balanced: the source's again" lab_profile_after balanced plug lab_profile_set balanced
  fi
  if profile_daemon_installed && command -v powerprofilesctl >/dev/null; then
    lab_check "power-saver held while a command runs: its speed" lab_profile_after power-saver profile-saver lab_profile_held
    lab_check "the hold released: the source's" lab_profile_after balanced plug lab_profile_released
    lab_check "power-saver" lab_profile_after power-saver profile-saver lab_profile_set power-saver
    lab_check "the daemon stopped: no profile, nothing written" lab_profile_after none profile-saver-kept profile_daemon stop
    lab_check "unplugged without it: the battery's speed" lab_power_after unplug profile-battery
    lab_check "plugged in again: mains's" lab_power_after plug plug
    lab_check "the service logged the daemon's leaving once" lab_profile_left_logged_once
    lab_check "the daemon started again, in power-saver as it was: its speed" \
      lab_profile_after power-saver profile-saver profile_daemon start
    lab_check "unplugged in power-saver: it holds" lab_power_after unplug profile-saver-kept
    lab_check "plugged in, in power-saver: it holds" lab_power_after plug profile-saver-kept
    lab_check "ten quick switches end at the last" lab_profile_after balanced profile-flips lab_profile_flipped
    lab_check "power-saver" lab_profile_after power-saver profile-saver lab_profile_set power-saver
    dmesg -C
    lab_check "suspended in power-saver and woke up" lab_suspend profile_suspended
    lab_check "its speed after the wake" lab_clock_after profile-wake
    if [ -d /run/systemd/system ]; then
      lab_check "the service killed: systemd starts it again, in power-saver, nothing written" \
        lab_profile_after power-saver profile-saver-kept profile_service_killed
    else
      lab_check "the service killed, then stopped by its init: no profile left, nothing written" \
        lab_profile_after none profile-saver-kept profile_service_killed
      lab_check "unplugged without it: the battery's speed, not power-saver's" lab_power_after unplug profile-battery
      lab_check "plugged in again: mains's" lab_power_after plug plug
      lab_check "the service started again: power-saver's speed" \
        lab_profile_after power-saver profile-saver profile_service_started
    fi
    lab_check "balanced again" lab_profile_after balanced plug lab_profile_set balanced
  fi
  lab_check "the service stopped and disabled" profile_service_disabled
  cp /tmp/speeds-aside "$1"
}

# Whether the init system that booted the guest is the one the harness meant (/lab/init).
lab_is_expected_init() {
  lab_first=$(cat /proc/1/comm)
  echo "lab: init: $(cat /lab/init); the first process: $lab_first"
  case $(cat /lab/init) in
    systemd) [ "$lab_first" = systemd ] ;;
    sysvinit) [ "$lab_first" = init ] && [ ! -e /run/openrc ] ;;
    openrc) [ "$lab_first" = init ] && [ -e /run/openrc/softlevel ] ;;
    runit) [ "$lab_first" = runit ] ;;
    *) false ;;
  esac
}

# Whether the tree kept its owners when packed: D-Bus's set-uid launch helper is root:messagebus,
# mode 4754, and runs for messagebus only so.
lab_tree_keeps_owners() {
  [ "$(stat -c '%U:%G %a' /usr/lib/dbus-1.0/dbus-daemon-launch-helper)" = "root:messagebus 4754" ]
}

# lab_suspend COMMAND...: suspends with COMMAND and waits until the kernel is back. The lab's sleep
# hook arms the RTC to wake the guest; under emulation only S3 wakes up (s2idle never does).
lab_suspend() {
  "$@" || return 1
  lab_wait 60 lab_resumed
}

# What zzz (Void's, and Alpine's port) does to suspend, zzz not being in Debian: every executable
# of /etc/zzz.d/suspend in order, `mem` into /sys/power/state, then, once awake, every executable
# of /etc/zzz.d/resume in order, with ZZZ_MODE naming the phase and the caller's PATH.
lab_zzz() {
  lab_zzz_hooks suspend
  echo mem >/sys/power/state || return 1
  lab_zzz_hooks resume
}

lab_zzz_hooks() {
  for lab_hook in /etc/zzz.d/"$1"/*; do
    [ ! -x "$lab_hook" ] || ZZZ_MODE=$1 "$lab_hook"
  done
}

lab_resumed() {
  dmesg | grep -q 'PM: suspend exit'
}

lab_resumed_from_s3() {
  dmesg | grep -q 'ACPI: PM: Waking up from system sleep state S3'
}

# lab_hibernate COMMAND...: hibernates with COMMAND, which powers the guest off once the image is
# written; the harness then boots it again from the same disk, and this returns once the image is
# thawed. The mark tells the harness that the guest hibernated rather than failed. The console
# then shows all of the kernel's messages: whoever reads the log must expect them.
lab_hibernate() {
  echo "lab: hibernating"
  # The kernel's word on writing the image reaches the console, the one place that keeps it: it
  # comes after the image of the kernel's own log was taken.
  echo 7 >/proc/sys/kernel/printk
  "$@" || return 1
  lab_wait 300 lab_thawed
}

lab_thawed() {
  dmesg | grep -q 'PM: hibernation: hibernation exit'
}

# lab_journal_ms CURSOR FROM TO: the milliseconds, in the journal's monotonic time, from the first
# entry after CURSOR (or since boot, for an empty CURSOR) that holds the text FROM to the first
# entry after that one that holds TO. Both must lie on the same side of a sleep: monotonic time
# stops during S3.
lab_journal_ms() {
  journalctl -q -o short-monotonic ${1:+"--after-cursor=$1"} | awk -v from="$2" -v to="$3" '
    { stamp = $0; sub(/^\[ */, "", stamp); sub(/\].*/, "", stamp) }
    start == "" && index($0, from) { start = stamp; next }
    start != "" && index($0, to) { printf "%.0f\n", (stamp - start) * 1000; exit }'
}

# Prints the verdict and powers the guest off; the harness has all it needs by then, once the
# serial port has drained.
lab_finish() {
  echo "lab: done, $lab_failed failed"
  sync
  sleep 1
  echo o >/proc/sysrq-trigger
  sleep 60
}
