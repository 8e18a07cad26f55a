#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Driver inside the systemd guests on the lab's GMA 950, read against the table of expectations
# (/lab/clock_expectations) after every event: register 0xF0 and the model's log.
# First boot: the package is installed; gma950clock@400.service is enabled and
# /etc/default/gma950clock names another speed, or gma950clock@auto.service is enabled and the
# file chooses 400 on mains and 200 on battery. The enabled instance, the resident service, sets
# the speed once at boot, before the display manager, for the source the laptop booted on, says so
# in the journal, and again after a real S3 resume; with a swap disk after a thaw from hibernation
# and after a hybrid sleep, in the same boot. @400 writes nothing when the source changes; @auto
# sets each source's speed, once a plug, nothing for a battery's own event, the battery's after a
# wake from a sleep the adapter was unplugged in, and its status says what it did; stopped, it
# writes nothing. Nothing else writes. With every call outside its list fatal, @250 sets its speed
# and keeps running; a second instance fails while it runs; an instance that is not a speed fails;
# once the package is removed systemd forgets it and a resume leaves the register at its power-on
# value.
# Second boot, the package installed and removed before it: the init scripts left behind are no
# longer executable, so no systemd makes a unit of them and nothing of them runs; the enable links
# stay; purge takes them, and nothing is left.
exec >/dev/ttyS0 2>&1
# shellcheck source=lab/guest-lib.sh # where the harness puts it in the guest
. /lab/guest-lib.sh

done='Done - GMA 950 should now be running at a speed of'
# The instance enabled: a speed, or auto.
for unit in /etc/systemd/system/multi-user.target.wants/gma950clock@*.service; do
  unit=${unit##*/}
  break
done

# The writes of the enabled instance, as the journal has them.
runs() { journalctl -q -o cat -u "$unit" | grep -c "^$done"; }
ran() { [ "$(runs)" -eq "$1" ]; }
# Every write in the journal, of any unit or script, is one the enabled instance made.
only_the_enabled_instance_ran() {
  [ "$(journalctl -q -o cat | grep -c "$done")" -eq "$(runs)" ]
}
# The laptop's source now, and the speed the enabled instance sets for it: @auto 400 on mains and
# 200 on battery, as its speed file chooses; a speed's own instance that speed.
on_source() {
  source=mains speed=400 setting=34640533 row_suffix=
  [ "$(cat /sys/module/gma950_model/parameters/mains_online)" = Y ] || source=battery
  if [ "$source" = battery ] && [ "$unit" = gma950clock@auto.service ]; then
    speed=200 setting=34640534 row_suffix=-on-battery
  fi
}
# What @auto did last, as systemctl status shows it (from systemd 257 on, of its last start
# alone): the speed it set, or found set as it started, for the source and the variable that
# asked for it.
auto_status_says() {
  systemctl status gma950clock@auto.service >/tmp/status
  last_said=$(grep -E 'register 0xF0 (was|holds)' /tmp/status | tail -n 1)
  printf '%s\n' "$last_said" |
    grep -qE "; on $source power( in the [a-z-]+ profile)?, GMA950CLOCK_SPEED_ON_$( [ "$source" = mains ] && echo AC || echo BAT) asks for $speed MHz" &&
    case $last_said in
      *'register 0xF0 was'*) grep -F "$done" /tmp/status | tail -n 1 | grep -qF "$done $speed MHz" ;;
    esac
}
# The service runs, and its last start did not fail.
succeeded() {
  [ "$(systemctl show -P ActiveState "${1:-$unit}")" = active ] && [ "$(systemctl show -P Result "${1:-$unit}")" = success ]
}
never_restarted() { [ "$(systemctl show -P NRestarts "$1")" = 0 ]; }
# What the service said as it started, as the journal keeps it: the speed, the register before
# and after (masked, as the program reports it) and why.
report_of_the_boot_run() {
  journalctl -q -o cat -u "$unit" -t gma950clock | head -n 2 >/tmp/report
  why="the service's speed is $speed MHz"
  [ "$unit" != gma950clock@auto.service ] ||
    why="on $source power, GMA950CLOCK_SPEED_ON_$( [ "$source" = mains ] && echo AC || echo BAT) asks for $speed MHz"
  printf '%s\n' "$done $speed MHz" \
    "gma950clockd: the service started: register 0xF0 was 34d0e72d, is $(printf '%x' $((0x$setting ^ 0x00B4E21D))); $why" |
    diff - /tmp/report
}
# The run lines and the kernel's sleep lines, in journal order.
events() {
  journalctl -q -o short-monotonic | awk -v done="$done" '
    index($0, done) { printf "run " }
    /kernel: PM: suspend entry/ { printf "sleep " }
    /kernel: PM: suspend exit/ { printf "wake " }
    /kernel: PM: hibernation: hibernation entry/ { printf "hibernate " }
    /kernel: PM: hibernation: hibernation exit/ { printf "thaw " }'
}
# The service hears a wake as soon as user space runs again: its write may be logged before the
# kernel's own note of the wake, which counts as coming first.
events_are() { [ "$(events | sed -e 's/run wake /wake run /g' -e 's/run thaw /thaw run /g')" = "$1" ]; }
one_boot() { [ "$(journalctl --list-boots -q | wc -l)" -eq 1 ]; }
# Woken from S3 by the lab's sleep hook, the kernel ends the hibernation it began, with the same
# line as after a thaw (a hybrid sleep logs no suspend entry or exit of its own).
lab_hybrid_sleep() {
  systemctl hybrid-sleep && lab_wait 120 lab_thawed
}
# @250 as installed, but a call outside the list kills the service instead of failing with EPERM:
# the whole write path, through the kernel's file of the model, and a wake.
strict=gma950clock@250.service
strict_run() {
  mkdir -p "/etc/systemd/system/$strict.d"
  printf '[Service]\nSystemCallErrorNumber=\n' >"/etc/systemd/system/$strict.d/lab-fatal-calls.conf"
  systemctl daemon-reload
  systemctl start "$strict" && succeeded "$strict" && lab_wait 10 strict_reported 1 && never_restarted "$strict"
}
strict_reported() {
  [ "$(journalctl -q -o cat -u "$strict" | grep -cxF "$done 250 MHz")" -eq "$1" ]
}
strict_woke() {
  dmesg -C
  lab_suspend systemctl suspend && lab_clock_after strict-wake && lab_wait 10 strict_reported 2 && succeeded "$strict" &&
    never_restarted "$strict"
}
# A second instance, while one runs, fails at once, says why, and is not started again.
second_instance_refused() {
  ! systemctl start gma950clock@auto.service &&
    [ "$(systemctl show -P ExecMainStatus gma950clock@auto.service)" = 3 ] &&
    never_restarted gma950clock@auto.service && journalctl -q -o cat -u gma950clock@auto.service | grep -qF 'another gma950clockd runs'
}
scripts_masked() {
  [ "$(systemctl show -P LoadState gma950clock.service)" = masked ] &&
    [ "$(systemctl show -P LoadState gma950clockd.service)" = masked ]
}
nothing_written_by() { ! journalctl -q -o cat -u "$1" | grep -qF "$done"; }
failed_for_good() { [ "$(systemctl is-failed "$1")" = failed ] && never_restarted "$1"; }
enable_links() { ls /etc/systemd/system/*.wants/gma950clock@* 2>/dev/null; }
# Removed, not purged: the init scripts stay as conffiles, which debhelper's removal makes not
# executable; systemd-sysv-generator (before 260) passes over such a script.
no_unit_of_the_removed_script() {
  for script in gma950clock gma950clockd; do
    [ -f "/etc/init.d/$script" ] && [ ! -x "/etc/init.d/$script" ] &&
      [ "$(systemctl show -P LoadState "$script.service")" = not-found ] || return 1
  done
}
nothing_of_the_script() {
  [ -z "$(journalctl -q -o cat -u gma950clock.service -u gma950clockd.service -t gma950clock)" ] &&
    ! journalctl -q -o cat | grep -q 'under systemd'
}
nothing_left() {
  ! dpkg-query -W gma950clock 2>/dev/null && [ -z "$(enable_links)" ] &&
    [ -z "$(find / /run/systemd/system -xdev -name '*gma950clock*' ! -path '/lab/*' ! -path /etc/default/gma950clock)" ]
}
# What else an administrator may have made of the units, each of which purge must take: links that
# require or uphold them (dangling once the package is removed, they fail the target that holds
# them), one made at run time, and masks.
admin_links() {
  units=/usr/lib/systemd/system
  mkdir -p /etc/systemd/system/graphical.target.requires /etc/systemd/system/multi-user.target.upholds \
    /run/systemd/system/graphical.target.wants &&
    ln -s "$units/gma950clock@.service" /etc/systemd/system/graphical.target.requires/gma950clock@250.service &&
    ln -s "$units/gma950clock@.service" /etc/systemd/system/multi-user.target.upholds/gma950clock@200.service &&
    ln -s "$units/gma950clock@.service" /run/systemd/system/graphical.target.wants/gma950clock@auto.service &&
    systemctl mask -q gma950clock@auto.service gma950clock@.socket &&
    systemctl mask -q --runtime gma950clock@400.service
}
# Since the cursor taken last, @auto was not started, and nothing of it was logged.
nothing_of_auto() {
  [ -z "$(journalctl -q --after-cursor="$cursor" -u gma950clock@auto.service)" ]
}
take_cursor() { cursor=$(journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p'); }
# @auto follows the source in every corner: a loose connector's bounces, each way; a USB PD
# charger; not a tablet's charger; twenty change events with no change of source; but not once
# stopped, nor after a start that the admin masked.
follows_the_source() {
  for gap in 0.05 0.2 0.5 1 3; do
    lab_check "unplugged, plugged in again $gap s later: mains's speed" lab_bounce_after plug "$gap" bounce-to-mains
    lab_check "plugged in, unplugged again $gap s later: the battery's" lab_bounce_after unplug "$gap" bounce-to-battery
  done
  lab_check "a tablet charging on battery: nothing runs" lab_power_after tablet-on tablet-charging
  lab_check "a USB PD charger online (2): mains's speed" lab_power_after usb-pd plug
  lab_check "and off line: the battery's" lab_power_after usb-off unplug
  lab_check "the tablet done: nothing runs" lab_power_after tablet-off tablet-charging
  lab_check "plugged in: mains's speed" lab_power_after plug plug
  take_cursor
  lab_check "twenty change events of the adapter, no change of source: nothing" storm
  lab_check "nothing of @auto was logged" nothing_of_auto
  lab_check "killed amid twenty flips of the adapter, ending unplugged: started again, the battery's speed" \
    killed_amid_flips
  lab_check "plugged in: mains's speed" lab_power_after plug plug
  lab_check "stopped" systemctl stop gma950clock@auto.service
  take_cursor
  lab_check "stopped, unplugged: nothing is written" lab_power_after unplug fixed-speed
  lab_check "and nothing of @auto was logged" nothing_of_auto
  lab_check "masked at run time, its links left: it does not start" sh -c 'systemctl mask -q --runtime gma950clock@auto.service &&
    ! systemctl start gma950clock@auto.service 2>/dev/null'
  lab_check "masked, plugged in: nothing is written" lab_power_after plug fixed-speed
  lab_check "and nothing of @auto was logged" nothing_of_auto
  lab_check "unmasked and started: mains's speed, set already" started_unmasked
}
started_unmasked() {
  systemctl unmask -q --runtime gma950clock@auto.service || return 1
  systemctl start gma950clock@auto.service || { journalctl -b -n 8 -o cat -u gma950clock@auto.service; return 1; }
  lab_clock_after fixed-speed
}
# Twenty change events of the adapter as the kernel's ac driver raises them at every firmware
# notification, the source unchanged; then the clock.
storm() {
  for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    echo 1 >"$lab_parameters/mains_online" || return 1
  done
  lab_settled && lab_clock_after fixed-speed
}
killed_amid_flips() {
  killed=$(systemctl show -P MainPID gma950clock@auto.service)
  for online in 0 1 0 1 0 1 0 1 0 1; do echo "$online" >"$lab_parameters/mains_online" || return 1; done
  systemctl kill -q -s KILL gma950clock@auto.service || { echo "lab: systemctl kill failed"; return 1; }
  for online in 0 1 0 1 0 1 0 1 0; do echo "$online" >"$lab_parameters/mains_online" || return 1; done
  if ! lab_wait 10 restarted_since "$killed" gma950clock@auto.service; then
    echo "lab: not started again: $(systemctl show -P MainPID,ActiveState,Result gma950clock@auto.service | tr '\n' ' ')"
    return 1
  fi
  lab_settled || { echo "lab: jobs left: $(systemctl list-jobs --no-legend | tr '\n' ' ')"; return 1; }
  lab_clock_after bounce-to-battery
}
suspend_again() {
  dmesg -C
  lab_suspend systemctl suspend
}
# The power profile, as systemd runs the daemon (power-profiles-daemon, or tlp-pd); @auto follows
# it, where a fixed speed was enabled before.
profile_daemon() {
  if [ -e /usr/lib/systemd/system/tlp-pd.service ]; then systemctl "$1" tlp-pd; else systemctl "$1" power-profiles-daemon; fi
}
profile_service_enabled() { systemctl enable -q --now gma950clock@auto.service; }
profile_service_killed() {
  killed=$(systemctl show -P MainPID gma950clock@auto.service)
  systemctl kill -q -s KILL gma950clock@auto.service && lab_wait 10 restarted_since "$killed" gma950clock@auto.service
}
# restarted_since PID UNIT: UNIT, whose process PID was killed, runs again, started by systemd
# after its failure or by its socket, where udev's events waited for it.
restarted_since() {
  [ "$(systemctl show -P ActiveState "$2")" = active ] && ! [ "$(systemctl show -P MainPID "$2")" -eq "$1" ] &&
    ! [ "$(systemctl show -P MainPID "$2")" -eq 0 ]
}
profile_service_disabled() {
  systemctl disable -q --now gma950clock@auto.service && [ ! -e "$lab_profile_record" ]
}
profile_suspended() { systemctl suspend; }
# Whatever the timing of this boot was, a display manager (an alias of display-manager.service, as
# lightdm's is) waits for the enabled instance, at every boot.
display_manager_after_the_unit() {
  case " $(systemctl show -P After display-manager.service) " in *" $unit "*) ;; *) false ;; esac
}
service_rated() {
  echo "lab: $unit: $(systemd-analyze security "$unit" 2>/dev/null | tail -n 1)"
}

lab_check "the guest is the machine it should be" lab_is_expected_machine
lab_check "the init system is the one meant" lab_is_expected_init
lab_check "the tree kept its owners" lab_tree_keeps_owners
systemctl is-system-running --wait >/dev/null
case $(cat /lab/boot) in
  1)
    on_source
    echo "lab: $unit enabled; booted on $source power"
    lab_check "the service set the clock at boot" lab_wait 60 ran 1
    lab_check "it runs" succeeded
    lab_check "the journal holds what it said" report_of_the_boot_run
    lab_check "0xF0 after booting on $source power" lab_clock_after "boot$row_suffix"
    lab_check "the display manager started with the clock set" lab_display_manager_found "boot$row_suffix"
    lab_check "systemd orders the display manager after $unit" display_manager_after_the_unit
    if [ "$unit" = gma950clock@auto.service ]; then
      lab_check "@auto's status says what it found" auto_status_says
      [ "$source" = mains ] || lab_check "plugged in, mains's speed" lab_power_after plug plug
      lab_check "unplugged, the battery's speed" lab_power_after unplug unplug
      lab_check "plugged in again, mains's speed" lab_power_after plug plug
      lab_check "the battery's charge moves: nothing runs" lab_power_after charge charge
      follows_the_source
      on_source
      lab_check "@auto's status says what it did" auto_status_says
      lab_check "@auto succeeded" succeeded gma950clock@auto.service
      lab_power unplug-asleep
    else
      lab_check "a fixed speed, unplugged: nothing is written" lab_power_after unplug fixed-speed
      lab_check "and plugged in again" lab_power_after plug fixed-speed
    fi
    runs_before=$(runs)
    lab_check "suspended to S3 and woke up" lab_suspend systemctl suspend
    lab_check "the kernel woke from S3" lab_resumed_from_s3
    lab_check "the service set it again after the resume" lab_wait 60 ran "$((runs_before + 1))"
    lab_check "and runs on" succeeded
    if [ "$unit" = gma950clock@auto.service ]; then
      lab_check "unplugged during the sleep, the battery's speed after the wake" lab_clock_after wake-on-battery
      lab_check "plugged in again, mains's speed" lab_power_after plug plug
    else
      lab_check "one run before the sleep and one after it" events_are "run sleep wake run "
      lab_check "0xF0 after the resume" lab_clock_after suspend
    fi
    lab_check "the units made of the init scripts are masked" scripts_masked
    lab_check "only the enabled instance wrote, not the defaults file's speed" only_the_enabled_instance_ran
    lab_check "the init script's status points to systemctl" \
      sh -c '/etc/init.d/gma950clock status; [ $? -eq 4 ]'
    echo "lab: resume to clock set $(lab_journal_ms "" 'gma950-model: 0xF0 back to' 'gma950-model: 0xF0 <- 3464053') ms"

    if [ -e /lab/hibernate ]; then
      lab_check "swap on the lab's disk" sh -c 'mkswap /dev/vda >/dev/null && swapon /dev/vda'
      lab_check "hibernated and thawed" lab_hibernate systemctl hibernate
      lab_check "the service set it again after the thaw" lab_wait 60 ran 3
      lab_check "in the same boot" one_boot
      lab_check "it runs on" succeeded
      lab_check "0xF0 after the thaw" lab_clock_after hibernate
      dmesg -C
      lab_check "hybrid sleep: the image written, then S3 and woken" lab_hybrid_sleep
      lab_check "the kernel woke from S3" lab_resumed_from_s3
      lab_check "the service set it again after the hybrid sleep" lab_wait 60 ran 4
      lab_check "one write at boot, and one after each sleep" \
        events_are "run sleep wake run hibernate thaw run hibernate thaw run "
      lab_check "it runs on" succeeded
      lab_check "0xF0 after the hybrid sleep" lab_clock_after hybrid-sleep
      echo "lab: the journal around the sleeps:"
      journalctl -q -o short-monotonic --no-hostname |
        grep -E 'PM: (hibernation|suspend|Image|Wrote|Read)|hibernat|Waking up|gma950clock\[|gma950-model|lab-witness|Reached target|systemd-sleep'
    fi

    if [ "$unit" != gma950clock@auto.service ]; then
      lab_check "$unit disabled and stopped, for @auto to follow the source and the profile" \
        systemctl disable -q --now "$unit"
      unit=gma950clock@auto.service
    fi
    lab_follows_the_profile /etc/default/gma950clock
    lab_check "the service, as rated by systemd-analyze security" service_rated

    lab_check "with every other call fatal, @250 sets its speed through the kernel's file" strict_run
    lab_check "0xF0 after @250" lab_clock_after strict-250
    lab_check "and again after a wake, and runs on" strict_woke
    lab_check "a second instance fails while @250 runs" second_instance_refused
    lab_check "@250 stopped" systemctl stop "$strict"

    lab_check "gma950clock@300 fails to start" eval '! systemctl start gma950clock@300.service'
    lab_check "gma950clock@300 is failed, not started again" failed_for_good gma950clock@300.service
    lab_check "one journal line names the allowed values" \
      [ "$(journalctl -q -o cat -u gma950clock@300.service -t gma950clock | grep -c '@400, @250, @200 or @auto')" -eq 1 ]
    lab_check "nothing was written for @300" nothing_written_by gma950clock@300.service

    lab_check "the unit is loaded before removal" [ "$(systemctl show -P LoadState "$unit")" = loaded ]
    lab_check "dpkg removes the package" dpkg -r gma950clock
    lab_check "systemd no longer knows the unit" [ "$(systemctl show -P LoadState "$unit")" = not-found ]
    lab_check "suspended again and woke up" suspend_again
    lab_check "0xF0 after the resume without the package" lab_clock_after removed-suspend

    echo "lab: the journal of the units, the model and the kernel's sleep:"
    journalctl -q -o short-monotonic --no-hostname -u "$unit" -u "$strict" -u gma950clock@300.service
    journalctl -q -o short-monotonic --no-hostname _PID=1 | grep -E "gma950clock|Reload"
    journalctl -q -o short-monotonic -k --no-hostname | grep -E 'PM: suspend (entry|exit)|Waking up|gma950-model'
    ;;
  2)
    lab_check "the init scripts left behind are not executable, and no unit is made of them" no_unit_of_the_removed_script
    echo "lab: gma950clock.service: $(systemctl show -P LoadState gma950clock.service), from '$(systemctl show -P SourcePath gma950clock.service)'"
    lab_check "it said nothing at boot" nothing_of_the_script
    lab_check "0xF0 at boot without the package" lab_clock_after removed-boot
    lab_check "the admin's enable links stay after removal" [ -n "$(enable_links)" ]
    lab_check "the admin requires, upholds and masks the units as well" admin_links
    lab_check "dpkg purges the package" dpkg -P gma950clock
    lab_check "nothing of the package is left, no link and no mask" nothing_left
    lab_check "suspended after the purge and woke up" lab_suspend systemctl suspend
    lab_check "0xF0 after the resume once purged" lab_clock_after purged-suspend
    ;;
esac
lab_finish
