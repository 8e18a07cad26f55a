#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs the reader of the speed file through every one of its callers: the sleep hooks after a
# wake (elogind's, zzz's), the LSB init script at boot, runit's stage 1, the services an
# administrator enables (OpenRC's start, runit's run), against stand-ins for the program, logger
# and runit's tools, temporary speed files, power supplies and configuration files of 00:02.0, and
# checks with which speed (if any) the program was started and what was logged where; the power
# source and the register deciding the speed and whether to write; the status, and the condition
# of gma950clock@auto.service; and what each caller does on its own: the hook's phases, the init
# scripts' actions, systemd, and the program removed.
# Usage: defaults_reader_test.sh READER ELOGIND_HOOK INIT_SCRIPT OPENRC_SCRIPT RUNIT_RUN ZZZ_HOOK
#          RUNIT_CORE_SERVICE   (READER: the template the build made, its paths given here)
set -u
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cp "$1" "$work/reader"
hook=$2
init=$3
openrc=$4
run=$5
zzz=$6
core=$7

# The program notes its arguments, prints STANDIN_OUTPUT (stdout) and STANDIN_ERROR (stderr),
# and exits with STANDIN_STATUS. Like dpkg, it refuses to start without PATH. With STANDIN_SETS
# it takes a moment, then leaves the register as the real one would: the configuration file
# $STANDIN_SETS.SPEED in place of $STANDIN_SETS.
cat >"$work/program" <<'STANDIN'
#!/bin/sh
[ -n "${PATH+set}" ] || { echo "PATH is not set" >&2; exit 2; }
printf '%s:%s\n' "$#" "$*" >>"$STANDIN_LOG"
[ -z "${STANDIN_SETS:-}" ] || { sleep 1; cp "$STANDIN_SETS.$1" "$STANDIN_SETS"; }
printf '%b' "${STANDIN_OUTPUT:-}"
printf '%b' "${STANDIN_ERROR:-}" >&2
exit "${STANDIN_STATUS:-0}"
STANDIN
# logger as util-linux has it: the message from the arguments, or else one entry a line of input.
# With LOGGER_FAILS set it fails at once, as where no log daemon listens.
cat >"$work/logger" <<'STANDIN'
#!/bin/sh
[ -z "${LOGGER_FAILS:-}" ] || exit 1
[ "$1" = -t ] || exit 2
tag=$2
shift 2
if [ $# -gt 0 ]; then
  printf '%s: %s\n' "$tag" "$*" >>"$LOGGER_LOG"
else
  while IFS= read -r line; do printf '%s: %s\n' "$tag" "$line" >>"$LOGGER_LOG"; done
fi
STANDIN
# systemctl as udev's events call it: notes how it was called. dbus-send the same, the method and
# the unit, and fails as where no bus is there with DBUS_SEND_FAILS set.
cat >"$work/systemctl" <<'STANDIN'
#!/bin/sh
echo "$*" >>"$SYSTEMCTL_LOG"
STANDIN
cat >"$work/dbus-send" <<'STANDIN'
#!/bin/sh
[ -z "${DBUS_SEND_FAILS:-}" ] || exit 1
shift 4
echo "dbus-send ${1##*.} ${2#string:}" >>"$SYSTEMCTL_LOG"
STANDIN
# mv as coreutils has it; with MV_PLUGS_IN set, the adapter whose online that names is plugged in
# as it moves.
cat >"$work/mv" <<'STANDIN'
#!/bin/sh
[ -z "${MV_PLUGS_IN:-}" ] || echo 1 >"$MV_PLUGS_IN"
PATH=/usr/bin:/bin exec mv "$@"
STANDIN
chmod +x "$work/mv"
# runit's chpst and sv, and Void's pause: each notes how it was called, in the order called.
for tool in chpst sv pause; do
  # shellcheck disable=SC2016 # expanded by the stand-in
  printf '#!/bin/sh\necho "%s $*" >>"$RUNIT_LOG"\n' "$tool" >"$work/$tool"
done
chmod +x "$work/systemctl" "$work/dbus-send" "$work/program" "$work/logger" "$work/reader" "$work/chpst" "$work/sv" "$work/pause"
# Where a log daemon listens, its socket is there.
log_socket() {
  perl -MSocket -e 'socket(my $s, PF_UNIX, SOCK_DGRAM, 0) or exit 1; bind($s, pack_sockaddr_un($ARGV[0])) or exit 1' "$1"
}
log_socket "$work/log.socket" || exit 1

# The kernel's configuration file of 00:02.0, with IDENTITY:F0 as hex bytes in the order the file
# holds them, "header" for one the kernel shows only 64 bytes of, or MISSING for none.
bytes() { for byte in $(echo "$1" | sed 's/../& /g'); do printf '%b' "\\0$(printf '%o' "0x$byte")"; done; }
config_space() {
  rm -f "$2"
  case $1 in
    MISSING) ;;
    header) { bytes 8680ae27; head -c 60 /dev/zero; } >"$2" ;;
    *) { bytes "${1%:*}"; head -c 236 /dev/zero; bytes "${1#*:}"; } >"$2" ;;
  esac
}
# The lab's GMA 950 holding each setting, for the program's stand-in to leave behind.
for setting in 400:33056434 250:31056434 200:34056434; do
  config_space "8680ae27:${setting#*:}" "$work/config.${setting%%:*}"
done

# power_supplies NAME=TYPE[:ONLINE_OR_SCOPE[:SCOPE]]...: /sys/class/power_supply as the kernel
# would show it; the third field is `online` for an adapter or charger, `scope` for a battery.
power_supplies() {
  rm -rf "$work/supplies"
  mkdir "$work/supplies"
  for supply in "$@"; do
    name=${supply%%=*} kind=${supply#*=}
    mkdir "$work/supplies/$name"
    echo "${kind%%:*}" >"$work/supplies/$name/type"
    case $kind in
      Battery:*) echo "${kind#*:}" >"$work/supplies/$name/scope" ;;
      *:*:*)
        kind=${kind#*:}
        echo "${kind%%:*}" >"$work/supplies/$name/online"
        echo "${kind#*:}" >"$work/supplies/$name/scope"
        ;;
      *:*) echo "${kind#*:}" >"$work/supplies/$name/online" ;;
    esac
  done
}
power_supplies

# shellcheck disable=SC2317 # called through $caller
# reader_env [NAME=VALUE]... COMMAND...: runs COMMAND with the callers' and the reader's paths
# pointing at the stand-ins, the temporary speed file and a systemd that is not running; lines
# for the log go at once to the kernel's where no log daemon listens.
reader_env() {
  env PATH="$work:$PATH" GMA950CLOCK_APPLY="$work/reader" GMA950CLOCK_DEFAULTS="$work/defaults" \
    GMA950CLOCK_PROGRAM="$work/program" GMA950CLOCK_SYSTEMD="$work/no-systemd" \
    GMA950CLOCK_CONFIG="$work/config" GMA950CLOCK_POWER_SUPPLIES="$work/supplies" \
    GMA950CLOCK_LOG_SOCKET="$work/log.socket" GMA950CLOCK_KMSG="$work/kmsg" GMA950CLOCK_LOCK="$work/lock" \
    GMA950CLOCK_CHOSEN="$work/chosen" GMA950CLOCK_PROFILE="$work/profile" GMA950CLOCK_SYSTEMCTL="$work/systemctl" \
    GMA950CLOCK_DBUS_SEND="$work/dbus-send" \
    GMA950CLOCK_LOG_WAIT=0 \
    GMA950CLOCK_UNIT_DIRS="$work/etc $work/run" \
    STANDIN_LOG="$work/log" LOGGER_LOG="$work/syslog" RUNIT_LOG="$work/runit" SYSTEMCTL_LOG="$work/systemctl.log" "$@"
}

# The callers of the reader, as elogind, zzz and the init systems call them.
# shellcheck disable=SC2317 # called through $caller
after_resume() { reader_env "$@" sh "$hook" post suspend; }
# shellcheck disable=SC2317
after_zzz() { reader_env ZZZ_MODE=resume "$@" sh "$zzz"; }
# shellcheck disable=SC2317
at_boot() { reader_env "$@" sh "$init" start; }
# Void's stage 1 sources its core services, and must go on whatever they do: the status is the
# reader's, or 99 where stage 1 would have ended.
# shellcheck disable=SC2317,SC2016
stage1() {
  rm -f "$work/stage1"
  reader_env "$@" sh -c '. "$1"; status=$?; echo "goes on" >"$2"; exit "$status"' sh "$core" "$work/stage1"
  status=$?
  [ -e "$work/stage1" ] || return 99
  return "$status"
}
# openrc-run sources the script, then calls the action; ebegin and eend only print.
# shellcheck disable=SC2317,SC2016
openrc() {
  action=$1
  shift
  reader_env "$@" sh -c '. "$1"; ebegin() { :; }; eend() { return "$1"; }; "$2"' sh "$openrc" "$action"
}
# shellcheck disable=SC2317
openrc_start() { openrc start "$@"; }
# runsv runs ./run: 0 when the service stays up in Void's pause, 3 in sleep (where there is no
# pause), 1 when it takes itself down.
# shellcheck disable=SC2317
runit_up() {
  rm -f "$work/runit"
  reader_env "$@" sh "$run"
  case $(cat "$work/runit" 2>/dev/null) in
    "chpst -b gma950clock pause") return 0 ;;
    "chpst -b gma950clock sleep infinity") return 3 ;;
    "sv down .") return 1 ;;
    *) return 2 ;;
  esac
}

mkdir "$work/systemd"
failures=0
# check NAME SPEED_FILE EXPECTED [ENABLED]: for each caller, SPEED_FILE is the file's content, or
# MISSING for no file; EXPECTED is what the stand-in logged, "1:400" for one argument 400, empty
# for not started, or REFUSED for not started, one line logged and a failing exit status. ENABLED
# is what the services an administrator enabled expect instead, where that differs: NOSPEED for
# not started, one line logged and a failing exit status.
check() {
  for caller in after_resume after_zzz at_boot stage1 openrc_start runit_up; do
    expected=$3
    case $caller in openrc_start | runit_up) expected=${4:-$3} ;; esac
    rm -f "$work/defaults"
    [ "$2" = MISSING ] || printf '%b' "$2" >"$work/defaults"
    judge "$1" "$caller" "$expected"
  done
}

# judge NAME CALLER EXPECTED: runs CALLER and checks what it did, as check's EXPECTED says.
judge() {
  rm -f "$work/log" "$work/syslog"
  "$2"
  status=$?
  logged=$(cat "$work/log" 2>/dev/null)
  syslog=$(cat "$work/syslog" 2>/dev/null)
  if [ "$3" = REFUSED ] || [ "$3" = NOSPEED ]; then
    case $3:$syslog in
      "REFUSED:gma950clock: $work/defaults: cannot use "*"; GMA950CLOCK_SPEED"*" must be 400, 250 or 200") ;;
      "NOSPEED:gma950clock: $work/defaults sets no "*" must be 400, 250 or 200") ;;
      *) syslog="wrong: $syslog" ;;
    esac
    [ "$status" -ne 0 ] && [ -z "$logged" ] && [ "$(printf '%s\n' "$syslog" | wc -l)" -eq 1 ] &&
      [ "${syslog#wrong}" = "$syslog" ] && return
  elif [ "$status" -eq 0 ] && [ "$logged" = "$3" ] && [ -z "$syslog" ]; then
    return
  fi
  echo "FAIL $1 ($2): exit $status, program started with '$logged', logged '$syslog', expected '$3'"
  failures=$((failures + 1))
}

check "a speed"                    'GMA950CLOCK_SPEED=400\n'                     '1:400'
check "no speed file"              MISSING                                       ''     NOSPEED
check "no speed line"              '# set a speed here\nOTHER=1\n'               ''     NOSPEED
check "commented out"              '#GMA950CLOCK_SPEED=400\n'                    ''     NOSPEED
check "empty value"                'GMA950CLOCK_SPEED=\n'                        ''     NOSPEED
check "double quotes"              'GMA950CLOCK_SPEED="250"\n'                   '1:250'
check "single quotes"              "GMA950CLOCK_SPEED='200'\n"                   '1:200'
check "blanks around"              '  GMA950CLOCK_SPEED=250  \n'                 '1:250'
check "exported"                   'export GMA950CLOCK_SPEED=400\n'              '1:400'
check "trailing comment"           'GMA950CLOCK_SPEED=400 # fast\n'              '1:400'
check "quoted, then a comment"     "export GMA950CLOCK_SPEED='250'\t# quiet\n"   '1:250'
check "last line counts"           'GMA950CLOCK_SPEED=400\nGMA950CLOCK_SPEED=200\n' '1:200'
check "no line feed at the end"    'GMA950CLOCK_SPEED=400'                       '1:400'
check "other variable's suffix"    'MY_GMA950CLOCK_SPEED=400\n'                  ''     NOSPEED
check "not a speed"                'GMA950CLOCK_SPEED=300\n'                     REFUSED
check "last line is not a speed"   'GMA950CLOCK_SPEED=400\nGMA950CLOCK_SPEED=40\n' REFUSED
check "blanks around ="            'GMA950CLOCK_SPEED = 400\n'                   REFUSED
check "comment without a blank"    'GMA950CLOCK_SPEED=400# fast\n'               REFUSED
check "shell code is not run"      'GMA950CLOCK_SPEED=400; touch /tmp/x\n'       REFUSED
# shellcheck disable=SC2016 # the text must reach the file unexpanded
check "command substitution"       'GMA950CLOCK_SPEED=$(echo 400)\n'            REFUSED

# by_source NAME SUPPLIES SPEED_FILE REGISTER EXPECTED [CALLER]: with the power supplies SUPPLIES
# (as power_supplies takes them) and register 0xF0 (as config_space takes it), what the reader does
# run as udev runs it when the source changes (as an enabled service where EXPECTED is NOSPEED, or
# CALLER's way); as check's EXPECTED. Each of the three variables follows the rules the rows above
# prove.
# shellcheck disable=SC2317 # called through judge
udev_run() { reader_env sh "$work/reader" --event; }
# shellcheck disable=SC2317
service_run() { reader_env sh "$work/reader" --required; }
by_source() {
  # shellcheck disable=SC2086 # a list of supplies
  power_supplies $2
  printf '%b' "$3" >"$work/defaults"
  config_space "$4" "$work/config"
  rm -f "$work/chosen"
  caller=${6:-udev_run}
  [ "$5" != NOSPEED ] || caller=service_run
  judge "$1" "$caller" "$5"
  power_supplies
  rm -f "$work/config"
}
both='GMA950CLOCK_SPEED_ON_AC=400\nGMA950CLOCK_SPEED_ON_BAT=200\n'
gma950_at=8680ae27:30056434   # the lab's GMA 950 at its power-on value, none of the settings
by_source "adapter online"              "AC=Mains:1 BAT0=Battery"            "$both" "$gma950_at" 1:400
by_source "adapter offline"             "AC=Mains:0 BAT0=Battery"            "$both" "$gma950_at" 1:200
by_source "a USB charger online"        "AC=Mains:0 ucsi-source-psy-1=USB:1 BAT0=Battery" "$both" "$gma950_at" 1:400
by_source "a charger of an older type"  "usb=USB_PD:1 BAT0=Battery"          "$both" "$gma950_at" 1:400
by_source "a USB charger offline"       "usb=USB:0 BAT0=Battery"             "$both" "$gma950_at" 1:200
by_source "a USB PD charger, programmable" "AC=Mains:0 ucsi-source-psy-1=USB:2 BAT0=Battery" "$both" "$gma950_at" 1:400
by_source "a tablet charging: a device's" "AC=Mains:0 wacom_ac_0=Mains:1:Device BAT0=Battery" "$both" "$gma950_at" 1:200
by_source "no power supply: a desktop"  ""                                   "$both" "$gma950_at" 1:400
by_source "adapter offline, no battery" "AC=Mains:0"                         "$both" "$gma950_at" 1:400
by_source "only a mouse's battery"      "AC=Mains:0 hidpp_battery0=Battery"  "$both" "$gma950_at" 1:400
by_source "a battery of device scope"   "AC=Mains:0 pad=Battery:Device"      "$both" "$gma950_at" 1:400
by_source "a battery of system scope"   "AC=Mains:0 BAT1=Battery:System"     "$both" "$gma950_at" 1:200
by_source "battery, none of its own"    "AC=Mains:0 BAT0=Battery" 'GMA950CLOCK_SPEED=250\nGMA950CLOCK_SPEED_ON_AC=400\n' "$gma950_at" 1:250
by_source "mains, none of its own"      "AC=Mains:1 BAT0=Battery" 'GMA950CLOCK_SPEED_ON_BAT=200\nGMA950CLOCK_SPEED=250\n' "$gma950_at" 1:250
by_source "only the other source's"     "AC=Mains:0 BAT0=Battery" 'GMA950CLOCK_SPEED_ON_AC=400\n' "$gma950_at" ''
by_source "an enabled service, none for it" "AC=Mains:0 BAT0=Battery" 'GMA950CLOCK_SPEED_ON_AC=400\n' "$gma950_at" '' service_run
by_source "an enabled service, none at all" "AC=Mains:0 BAT0=Battery" 'GMA950CLOCK_SPEED_ON_AC=\n' "$gma950_at" NOSPEED
by_source "exported, quoted, a comment" "AC=Mains:0 BAT0=Battery" "export GMA950CLOCK_SPEED_ON_BAT='250'\t# quiet\n" "$gma950_at" 1:250
by_source "the last assignment counts"  "AC=Mains:1 BAT0=Battery" 'GMA950CLOCK_SPEED_ON_AC=200\nGMA950CLOCK_SPEED_ON_AC="400"\n' "$gma950_at" 1:400
by_source "not a speed for the other source" "AC=Mains:1 BAT0=Battery" 'GMA950CLOCK_SPEED_ON_AC=400\nGMA950CLOCK_SPEED_ON_BAT=300\n' "$gma950_at" REFUSED
by_source "not a speed where none is needed" "AC=Mains:1 BAT0=Battery" 'GMA950CLOCK_SPEED_ON_AC=400\nGMA950CLOCK_SPEED=2000\n' "$gma950_at" REFUSED
by_source "blanks around = for a source" "AC=Mains:1 BAT0=Battery" 'GMA950CLOCK_SPEED_ON_AC = 400\n' "$gma950_at" REFUSED
by_source "trailing text for a source"  "AC=Mains:0 BAT0=Battery" 'GMA950CLOCK_SPEED_ON_BAT=200 x::\n' "$gma950_at" REFUSED
by_source "the register holds it"       "AC=Mains:0 BAT0=Battery"            "$both" 8680ae27:34056434 ''
by_source "it holds the other source's" "AC=Mains:1 BAT0=Battery"            "$both" 8680ae27:34056434 1:400
by_source "an enabled service, held"    "AC=Mains:1 BAT0=Battery" 'GMA950CLOCK_SPEED=400\n' 8680ae27:33056434 ''
# The program says what stands in the way where the register cannot be read.
# The power profile the follower notes wins where the file gives it a speed of its own; without
# one, or in any other profile, or with no profile followed, the source chooses.
# by_profile NAME PROFILE SUPPLIES SPEED_FILE EXPECTED: by_source's row with PROFILE active
# (MISSING: none followed).
by_profile() {
  rm -f "$work/profile"
  [ "$2" = MISSING ] || echo "$2" >"$work/profile"
  by_source "$1" "$3" "$4" "$gma950_at" "$5"
  rm -f "$work/profile"
}
profiles='GMA950CLOCK_SPEED_ON_AC=400\nGMA950CLOCK_SPEED_ON_BAT=250\nGMA950CLOCK_SPEED_ON_SAV=200\nGMA950CLOCK_SPEED_ON_PRF=400\n'
by_profile "power-saver on mains"       power-saver "AC=Mains:1 BAT0=Battery" "$profiles" 1:200
by_profile "performance on battery"     performance "AC=Mains:0 BAT0=Battery" "$profiles" 1:400
by_profile "balanced: the source's"     balanced    "AC=Mains:0 BAT0=Battery" "$profiles" 1:250
by_profile "no profile followed"        MISSING     "AC=Mains:0 BAT0=Battery" "$profiles" 1:250
by_profile "a profile it does not know" low-power   "AC=Mains:1 BAT0=Battery" "$profiles" 1:400
by_profile "power-saver, none of its own" power-saver "AC=Mains:0 BAT0=Battery" "$both" 1:200
by_profile "power-saver's, one speed beside" power-saver "" 'GMA950CLOCK_SPEED=400\nGMA950CLOCK_SPEED_ON_SAV=250\n' 1:250
by_profile "only the profile's, in balanced" balanced "AC=Mains:1 BAT0=Battery" 'GMA950CLOCK_SPEED_ON_SAV=200\n' ''
by_profile "the profile's, quoted and exported" power-saver "" "export GMA950CLOCK_SPEED_ON_SAV='200' # saver\n" 1:200
by_profile "not a speed for a profile"  balanced    "AC=Mains:1 BAT0=Battery" 'GMA950CLOCK_SPEED=400\nGMA950CLOCK_SPEED_ON_PRF=450\n' REFUSED
by_source "the register not shown"      "AC=Mains:1 BAT0=Battery"            "$both" header 1:400
by_source "no GMA 950"                  "AC=Mains:1 BAT0=Battery"            "$both" 34121111:33056434 1:400
by_source "no device 00:02.0"           "AC=Mains:1 BAT0=Battery"            "$both" MISSING 1:400

# A wake's hook and udev's event for an adapter unplugged during the sleep run the reader at
# once: the program runs once, and the second finds the speed set.
printf '%b' "$both" >"$work/defaults"
power_supplies AC=Mains:0 BAT0=Battery
config_space "$gma950_at" "$work/config"
rm -f "$work/log"
reader_env STANDIN_SETS="$work/config" sh "$work/reader" &
reader_env STANDIN_SETS="$work/config" sh "$work/reader"
wait
if [ "$(cat "$work/log")" != 1:200 ]; then
  echo "FAIL two at once: the program started with '$(tr '\n' ' ' <"$work/log")', expected once with 200"
  failures=$((failures + 1))
fi
power_supplies
rm -f "$work/config"

# held_back NAME FIRST THEN SPEED: a caller waits for its turn (another holds the lock) while the
# power supplies go from FIRST to THEN, as power_supplies takes them; once it has its turn it must
# set THEN's speed, SPEED, and leave it in the register.
held_back() {
  printf '%b' "$both" >"$work/defaults"
  # shellcheck disable=SC2086 # a list of supplies
  power_supplies $2
  config_space "$gma950_at" "$work/config"
  rm -f "$work/log"
  flock "$work/lock" sleep 2 &
  sleep 0.5
  reader_env STANDIN_SETS="$work/config" sh "$work/reader" --event &
  sleep 0.5
  # shellcheck disable=SC2086
  power_supplies $3
  wait
  if [ "$(cat "$work/log")" != "1:$4" ] || ! cmp -s "$work/config" "$work/config.$4"; then
    echo "FAIL $1: the program started with '$(tr '\n' ' ' <"$work/log")', expected once with $4"
    failures=$((failures + 1))
  fi
  power_supplies
  rm -f "$work/config"
}
held_back "held back while plugged in"  "AC=Mains:0 BAT0=Battery" "AC=Mains:1 BAT0=Battery" 400
held_back "held back while unplugged"   "AC=Mains:1 BAT0=Battery" "AC=Mains:0 BAT0=Battery" 200

# event NAME SUPPLIES SPEED_FILE CHOSEN LINKS CALLS [PROFILE [NAME=VALUE...]]: udev's event (or
# the profile follower's) under systemd, with the speed the unit chose last (CHOSEN; MISSING: none
# yet), the unit folders' links (FOLDER/NAME, in $work/etc or $work/run; NAME -> LINK to the
# template, or NAME=mask to /dev/null), the power profile active and the environment given: what
# reached systemd through dbus-send and systemctl ("" nothing), and neither the program started
# nor anything logged.
event() {
  # shellcheck disable=SC2086 # a list of supplies
  power_supplies $2
  printf '%b' "$3" >"$work/defaults"
  rm -rf "$work/chosen" "$work/profile" "$work/systemctl.log" "$work/log" "$work/syslog" "${work:?}/etc" "${work:?}/run"
  [ "$4" = MISSING ] || echo "$4" >"$work/chosen"
  [ -z "${7:-}" ] || echo "$7" >"$work/profile"
  for link in $5; do
    mkdir -p "$work/${link%/*}"
    case $link in
      *=mask) ln -s /dev/null "$work/${link%=mask}" ;;
      *) ln -s "$work/gma950clock@.service" "$work/$link" ;;
    esac
  done
  name=$1 expected=$6
  if [ $# -gt 7 ]; then shift 7; else set --; fi
  reader_env GMA950CLOCK_SYSTEMD="$work/systemd" "$@" sh "$work/reader" --event
  status=$?
  calls=$( (cat "$work/systemctl.log") 2>/dev/null)
  if [ "$status" -ne 0 ] || [ "$calls" != "$expected" ] || [ -e "$work/log" ] || [ -e "$work/syslog" ]; then
    echo "FAIL event $name: exit $status, systemd reached with '$calls', expected '$expected'"
    failures=$((failures + 1))
  fi
  power_supplies
}
: >"$work/gma950clock@.service"
restart='dbus-send RestartUnit gma950clock@auto.service'
enabled=etc/multi-user.target.wants/gma950clock@auto.service
event "the source asks for the speed chosen" "AC=Mains:0 BAT0=Battery" "$both" 200 "$enabled" ''
event "plugged in: restarted"        "AC=Mains:1 BAT0=Battery" "$both" 200 "$enabled" "$restart"
event "enabled at run time"          "AC=Mains:1 BAT0=Battery" "$both" 200 run/multi-user.target.wants/gma950clock@auto.service "$restart"
event "wanted by another target"     "AC=Mains:1 BAT0=Battery" "$both" 200 etc/graphical.target.wants/gma950clock@auto.service "$restart"
event "required by a target"         "AC=Mains:1 BAT0=Battery" "$both" 200 etc/graphical.target.requires/gma950clock@auto.service "$restart"
event "a battery's add at boot"      "AC=Mains:0 BAT0=Battery" "$both" MISSING "$enabled" 'dbus-send StartUnit gma950clock@auto.service'
event "the system bus not there yet" "AC=Mains:0 BAT0=Battery" "$both" MISSING "$enabled" '--no-block start gma950clock@auto.service' '' DBUS_SEND_FAILS=1
event "plugged in, no bus: systemctl" "AC=Mains:1 BAT0=Battery" "$both" 200 "$enabled" '--no-block restart gma950clock@auto.service' '' DBUS_SEND_FAILS=1
event "@auto disabled"               "AC=Mains:1 BAT0=Battery" "$both" 200 "" ''
event "only a fixed speed enabled"   "AC=Mains:1 BAT0=Battery" "$both" 200 etc/multi-user.target.wants/gma950clock@400.service ''
event "@auto masked, a link left"    "AC=Mains:1 BAT0=Battery" "$both" 200 "$enabled etc/gma950clock@auto.service=mask" ''
event "masked at run time"           "AC=Mains:1 BAT0=Battery" "$both" 200 "$enabled run/gma950clock@auto.service=mask" ''
event "the template masked"          "AC=Mains:1 BAT0=Battery" "$both" 200 "$enabled etc/gma950clock@.service=mask" ''
cannot4OO="unusable: $work/defaults: cannot use 'GMA950CLOCK_SPEED_ON_AC=4OO'; GMA950CLOCK_SPEED_ON_AC must be 400, 250 or 200"
event "a speed it cannot use, as last" "AC=Mains:1 BAT0=Battery" 'GMA950CLOCK_SPEED_ON_AC=4OO\n' "$cannot4OO" "$enabled" ''
event "another fault than the last"  "AC=Mains:1 BAT0=Battery" 'GMA950CLOCK_SPEED_ON_AC=4O0\n' "$cannot4OO" "$enabled" "$restart"
event "the speed file mended"        "AC=Mains:1 BAT0=Battery" "$both" "$cannot4OO" "$enabled" "$restart"
event "power-saver switched on"      "AC=Mains:1 BAT0=Battery" "$profiles" 400 "$enabled" "$restart" power-saver
event "power-saver, its speed chosen" "AC=Mains:1 BAT0=Battery" "$profiles" 200 "$enabled" '' power-saver
event "back to balanced on battery"  "AC=Mains:0 BAT0=Battery" "$profiles" 200 "$enabled" "$restart" balanced

# The follower's --job under systemd: the same choice, the job said rather than asked for, as the
# follower asks for it itself; nothing reaches systemd, nothing is logged.
power_supplies AC=Mains:1 BAT0=Battery
printf '%b' "$profiles" >"$work/defaults"
echo power-saver >"$work/profile"
mkdir -p "$work/etc/multi-user.target.wants"
ln -sf "$work/gma950clock@.service" "$work/$enabled"
while IFS='|' read -r chosen expected; do
  rm -f "$work/systemctl.log" "$work/syslog" "$work/chosen"
  [ "$chosen" = MISSING ] || echo "$chosen" >"$work/chosen"
  said=$(reader_env GMA950CLOCK_SYSTEMD="$work/systemd" sh "$work/reader" --job)
  status=$?
  if [ "$status" -ne 0 ] || [ "$said" != "$expected" ] || [ -e "$work/systemctl.log" ] || [ -e "$work/syslog" ]; then
    echo "FAIL job with $chosen chosen: said '$said', expected '$expected'"
    failures=$((failures + 1))
  fi
done <<ROWS
400|restart gma950clock@auto.service
MISSING|start gma950clock@auto.service
200|
ROWS
rm -f "$work/profile"
power_supplies
event "no speed for the source, as last" "AC=Mains:0 BAT0=Battery" 'GMA950CLOCK_SPEED_ON_AC=400\n' none "$enabled" ''

# Without systemd, as with it, events log a speed file it cannot use once, not at every plug:
# again only once what is wrong changed, or after it was mended. A wake's hook logs it at every
# wake, as @auto's start does. Each row is one more run, in order: the caller, the speed file, the
# power source, and the lines it logged.
# shellcheck disable=SC2317 # called through $caller
after_resume_unplugged() { power_supplies AC=Mains:0 BAT0=Battery && after_resume "$@"; }
rm -f "$work/chosen"
while IFS='|' read -r caller speeds logged; do
  printf '%b' "$speeds" >"$work/defaults"
  rm -f "$work/syslog"
  "$caller" >/dev/null 2>&1
  lines=$(grep -c . "$work/syslog" 2>/dev/null)
  if [ "${lines:-0}" -ne "$logged" ]; then
    echo "FAIL logged once per fault: $caller with '$(printf '%s' "$speeds")' logged ${lines:-0} lines, expected $logged"
    failures=$((failures + 1))
  fi
  power_supplies
done <<ROWS
udev_run|GMA950CLOCK_SPEED_ON_AC=4OO\n|1
udev_run|GMA950CLOCK_SPEED_ON_AC=4OO\n|0
after_resume_unplugged|GMA950CLOCK_SPEED_ON_AC=4OO\n|1
udev_run|GMA950CLOCK_SPEED_ON_AC=4OO\n|0
udev_run|GMA950CLOCK_SPEED_ON_AC=4O0\n|1
udev_run|GMA950CLOCK_SPEED_ON_AC=400\n|0
udev_run|GMA950CLOCK_SPEED_ON_AC=4O0\n|1
ROWS

# The program's report reaches the system log a line an entry, blank lines left out, stdout and
# stderr in the order printed; the status is the program's.
expected='gma950clock: Hacking hardware registers now...
gma950clock: gma950clock: refused'
for caller in after_resume after_zzz at_boot stage1 openrc_start; do
  printf 'GMA950CLOCK_SPEED=200\n' >"$work/defaults"
  rm -f "$work/log" "$work/syslog"
  "$caller" STANDIN_STATUS=1 STANDIN_OUTPUT='\nHacking hardware registers now...\n\n' \
    STANDIN_ERROR='gma950clock: refused\n'
  status=$?
  if [ "$status" -ne 1 ] || [ "$(cat "$work/syslog")" != "$expected" ]; then
    echo "FAIL report to the system log ($caller): exit $status, logged '$(cat "$work/syslog")'"
    failures=$((failures + 1))
  fi

  # With the package removed but not purged the callers stay as conffiles and the reader is gone;
  # they must not act or complain, even about a speed that could not be used, and not even under
  # systemd, which (before 260) makes a unit of the init script once the package's mask is gone.
  printf 'GMA950CLOCK_SPEED=300\n' >"$work/defaults"
  rm -f "$work/syslog" "$work/log"
  "$caller" GMA950CLOCK_APPLY="$work/removed" GMA950CLOCK_SYSTEMD="$work/systemd" >"$work/said" 2>&1
  status=$?
  if [ "$status" -ne 0 ] || [ -e "$work/syslog" ] || [ -e "$work/log" ] || [ -s "$work/said" ]; then
    echo "FAIL with the package removed ($caller): exit $status, logged '$(cat "$work/syslog" 2>/dev/null)', said '$(cat "$work/said")'"
    failures=$((failures + 1))
  fi
done

# logged NAME SYSLOG KMSG STDERR [NAME=VALUE...]: the report of a run at boot, with the environment
# given, is in the system log (SYSLOG), in the kernel's log (KMSG, records as the kernel takes
# them) and on standard error (STDERR), each a line an entry, blank lines left out; the program
# runs all the same, with its status.
logged() {
  name=$1 expected_syslog=$2 expected_kmsg=$3 expected_stderr=$4
  shift 4
  printf 'GMA950CLOCK_SPEED=200\n' >"$work/defaults"
  rm -f "$work/log" "$work/syslog" "$work/kmsg"
  said=$(at_boot STANDIN_STATUS=1 STANDIN_OUTPUT='\nHacking hardware registers now...\n\n' \
    STANDIN_ERROR='gma950clock: refused\n' "$@" 2>&1)
  status=$?
  if [ "$status" -ne 1 ] || [ "$(cat "$work/log")" != 1:200 ] || [ "$(cat "$work/syslog" 2>/dev/null)" != "$expected_syslog" ] ||
    [ "$(cat "$work/kmsg" 2>/dev/null)" != "$expected_kmsg" ] || [ "$said" != "$expected_stderr" ]; then
    echo "FAIL $name: exit $status, system log '$(cat "$work/syslog" 2>/dev/null)', kernel's log '$(cat "$work/kmsg" 2>/dev/null)', said '$said'"
    failures=$((failures + 1))
  fi
}
report='Hacking hardware registers now...
gma950clock: refused'
in_syslog=$(printf '%s\n' "$report" | sed 's/^/gma950clock: /')
in_kmsg=$(printf '%s\n' "$report" | sed 's/^/<5>gma950clock: /')
logged "a log daemon listens" "$in_syslog" '' ''
logged "none listens, as early at boot" '' "$in_kmsg" '' GMA950CLOCK_LOG_SOCKET="$work/no.socket"
logged "busybox's logger, none listening" '' "$in_kmsg" '' GMA950CLOCK_LOG_SOCKET="$work/no.socket" LOGGER_FAILS=
logged "the socket left, logger fails" '' "$in_kmsg" '' LOGGER_FAILS=1
logged "no kernel's log either" '' '' "$in_syslog" GMA950CLOCK_LOG_SOCKET="$work/no.socket" GMA950CLOCK_KMSG=/proc/none

# Early at boot, before the log daemon starts: the report waits for it, and reaches the system log
# (not the kernel's, which rsyslog as Debian sets it up drops) once the daemon listens. So it does
# when the caller ran from a pseudo-terminal that hangs up as it ends (sudo zzz, ssh -t host
# /etc/init.d/gma950clock restart): the hang-up reaches the caller's whole process group.
for hang_up in no yes; do
  printf 'GMA950CLOCK_SPEED=200\n' >"$work/defaults"
  rm -f "$work/syslog" "$work/kmsg" "$work/later.socket"
  set -- GMA950CLOCK_LOG_SOCKET="$work/later.socket" GMA950CLOCK_LOG_WAIT=10 STANDIN_STATUS=1 \
    STANDIN_OUTPUT='\nHacking hardware registers now...\n\n' STANDIN_ERROR='gma950clock: refused\n'
  if [ "$hang_up" = yes ]; then
    # shellcheck disable=SC2016 # expanded by the inner shell
    reader_env "$@" setsid sh -c 'sh "$1" start; kill -HUP 0' sh "$init"
  else
    at_boot "$@"
  fi
  # The lines that wait hold up no other caller's turn.
  reader_env timeout 5 sh "$work/reader" --event
  if [ $? -eq 124 ]; then
    echo "FAIL the next caller waits for the lines that wait for a log daemon"
    failures=$((failures + 1))
  fi
  log_socket "$work/later.socket"
  for _ in 1 2 3 4 5 6 7 8 9 10; do [ -e "$work/syslog" ] || sleep 1; done
  sleep 1
  if [ "$(cat "$work/syslog" 2>/dev/null)" != "$in_syslog" ] || [ -e "$work/kmsg" ]; then
    echo "FAIL a log daemon that starts later (hung up: $hang_up): system log '$(cat "$work/syslog" 2>/dev/null)', kernel's log '$(cat "$work/kmsg" 2>/dev/null)'"
    failures=$((failures + 1))
  fi
done

# act NAME STATUS STARTED SAID COMMAND...: with a speed of 400 in the file, runs COMMAND and checks
# its status, whether the program was started with 400 (yes or no) and what it said on stdout and
# stderr.
act() {
  name=$1 expected_status=$2 expected_start=$3 expected_said=$4
  shift 4
  printf 'GMA950CLOCK_SPEED=400\n' >"$work/defaults"
  rm -f "$work/log" "$work/syslog"
  said=$("$@" 2>&1)
  status=$?
  started=no
  [ "$(cat "$work/log" 2>/dev/null)" != 1:400 ] || started=yes
  if [ "$status" -ne "$expected_status" ] || [ "$started" != "$expected_start" ] || [ "$said" != "$expected_said" ]; then
    echo "FAIL $name: exit $status, started $started, said '$said';" \
      "expected exit $expected_status, started $expected_start, said '$expected_said'"
    failures=$((failures + 1))
  fi
}

usage='Usage: /etc/init.d/gma950clock {start|stop|restart|force-reload|status}'
act "hook before the sleep" 0 no '' reader_env sh "$hook" pre suspend
act "hook after hibernation" 0 yes '' reader_env sh "$hook" post hibernate
act "hook without arguments" 0 no '' reader_env sh "$hook"
act "restart" 0 yes '' reader_env sh "$init" restart
act "force-reload" 0 yes '' reader_env sh "$init" force-reload
act "stop changes nothing" 0 no '' reader_env sh "$init" stop
act "another action" 3 no "$usage" reader_env sh "$init" reload
act "no action" 3 no "$usage" reader_env sh "$init"
act "under systemd" 0 no 'gma950clock: under systemd, enable gma950clock@auto.service (or @400, @250, @200) instead' \
  reader_env GMA950CLOCK_SYSTEMD="$work/systemd" sh "$init" start
# Debian's runit starts init scripts without PATH. The program reports nothing here, so that the
# real logger, which that PATH finds, logs nothing.
act "no PATH at all" 0 yes '' reader_env STANDIN_OUTPUT= env -u PATH /bin/sh "$init" start
act "zzz without PATH" 0 yes '' reader_env STANDIN_OUTPUT= env -u PATH /bin/sh "$zzz"
act "OpenRC's stop changes nothing" 0 no '' openrc stop
act "runit, the program removed: down, quietly" 1 no '' runit_up GMA950CLOCK_APPLY="$work/removed"
# Debian's runit has no pause.
mv "$work/pause" "$work/pause.void"
act "runit up, without Void's pause" 3 yes '' runit_up

# status NAME CONFIG SPEED_FILE SUPPLIES EXPECTED_STATUS SAID [HOW]: the init script's status with
# register 0xF0 (as config_space takes it), the speed file and the power supplies given; SAID as
# printf's %b reads it. HOW is systemd for the LSB script under systemd, or openrc for OpenRC's
# clock command instead.
status() {
  config_space "$2" "$work/config"
  printf '%b' "$3" >"$work/defaults"
  # shellcheck disable=SC2086 # a list of supplies
  power_supplies $4
  case ${7:-} in
    openrc) said=$(openrc clock 2>&1) ;;
    *) said=$(reader_env ${7:+GMA950CLOCK_SYSTEMD="$work/systemd"} sh "$init" status 2>&1) ;;
  esac
  code=$?
  if [ "$code" -ne "$5" ] || [ "$said" != "$(printf '%b' "$6")" ]; then
    echo "FAIL status $1: exit $code, said '$said'; expected exit $5, said '$6'"
    failures=$((failures + 1))
  fi
}
set400='gma950clock: the core clock is set to 400 MHz'
asks400='gma950clock: on mains power, GMA950CLOCK_SPEED asks for 400 MHz'
unplugged='AC=Mains:0 BAT0=Battery'
status "the speed chosen"      8680ae27:33056434 'GMA950CLOCK_SPEED=400' '' 0 "$set400\\n$asks400"
status "another speed"         8680a227:31056434 'GMA950CLOCK_SPEED=400' '' 3 "gma950clock: the core clock is set to 250 MHz\\n$asks400"
status "no speed chosen"       86807227:34056434 '' '' 3 'gma950clock: the core clock is set to 200 MHz\ngma950clock: on mains power, no speed is chosen: register 0xF0 is left as it is'
status "the power-on value"    "$gma950_at" 'GMA950CLOCK_SPEED=400' '' 3 "gma950clock: register 0xF0 holds none of the settings: 34d0e72d\\n$asks400"
status "on battery, its speed" 8680ae27:34056434 "$both" "$unplugged" 0 'gma950clock: the core clock is set to 200 MHz\ngma950clock: on battery power, GMA950CLOCK_SPEED_ON_BAT asks for 200 MHz'
status "unplugged, not yet set" 8680ae27:33056434 "$both" "$unplugged" 3 "$set400\\ngma950clock: on battery power, GMA950CLOCK_SPEED_ON_BAT asks for 200 MHz"
status "plugged, mains's speed" 8680ae27:33056434 "$both" 'AC=Mains:1 BAT0=Battery' 0 "$set400\\ngma950clock: on mains power, GMA950CLOCK_SPEED_ON_AC asks for 400 MHz"
cannot300="gma950clock: $work/defaults: cannot use 'GMA950CLOCK_SPEED_ON_BAT=300'; GMA950CLOCK_SPEED_ON_BAT must be 400, 250 or 200"
status "a speed it cannot use" 8680ae27:33056434 'GMA950CLOCK_SPEED_ON_BAT=300' "$unplugged" 3 "$set400\\n$cannot300"
status "OpenRC's, one it cannot use" 8680ae27:33056434 'GMA950CLOCK_SPEED_ON_BAT=300' "$unplugged" 3 "$set400\\n$cannot300" openrc
status "only the header"       header 'GMA950CLOCK_SPEED=400' '' 4 "gma950clock: cannot read register 0xF0 of $work/config: the kernel shows it only to root with CAP_SYS_ADMIN"
status "no device 00:02.0"     MISSING 'GMA950CLOCK_SPEED=400' '' 4 'gma950clock: cannot read register 0xF0: the kernel lists no PCI device 00:02.0'
status "not a GMA 950"         34121111:33056434 'GMA950CLOCK_SPEED=400' '' 4 'gma950clock: cannot read the clock: PCI 00:02.0 is 1234:1111, not an Intel(R) GMA 950'
status "under systemd"         8680ae27:33056434 'GMA950CLOCK_SPEED=400' '' 4 "gma950clock: under systemd, see systemctl status 'gma950clock@*.service'" systemd
status "OpenRC's clock"        8680a227:31056434 'GMA950CLOCK_SPEED=400' '' 3 "gma950clock: the core clock is set to 250 MHz\\n$asks400" openrc
# With a power profile followed, the status names it, and the variable that chose the speed.
echo power-saver >"$work/profile"
status "power-saver's speed"   8680ae27:34056434 "$profiles" "$unplugged" 0 'gma950clock: the core clock is set to 200 MHz\ngma950clock: on battery power in the power-saver profile, GMA950CLOCK_SPEED_ON_SAV asks for 200 MHz'
status "power-saver, the source's" 8680ae27:33056434 'GMA950CLOCK_SPEED=400' '' 0 "$set400\\ngma950clock: on mains power in the power-saver profile, GMA950CLOCK_SPEED asks for 400 MHz" openrc
echo balanced >"$work/profile"
status "balanced, not yet set" 8680ae27:34056434 "$profiles" "$unplugged" 3 'gma950clock: the core clock is set to 200 MHz\ngma950clock: on battery power in the balanced profile, GMA950CLOCK_SPEED_ON_BAT asks for 250 MHz'
rm -f "$work/profile"
power_supplies

# unit NAME SPEED_FILE SUPPLIES CONFIG EXPECTED_STATUS HANDED_OVER CHOSEN SAID: the condition of
# gma950clock@auto.service: its status (0 runs the program, 1 skips it, 255 fails the unit), what
# it hands over to the program ("-": nothing), what it notes as chosen for udev's events and what
# it says in the unit's journal.
unit() {
  printf '%b' "$2" >"$work/defaults"
  # shellcheck disable=SC2086 # a list of supplies
  power_supplies $3
  config_space "$4" "$work/config"
  rm -f "$work/source-speed" "$work/log" "$work/syslog" "$work/chosen"
  said=$(reader_env sh "$work/reader" --unit "$work/source-speed" 2>&1)
  code=$?
  handed=$(cat "$work/source-speed" 2>/dev/null || echo -)
  chosen=$(cat "$work/chosen" 2>/dev/null)
  if [ "$code" -ne "$5" ] || [ "$handed" != "$6" ] || [ "$chosen" != "$7" ] || [ "$said" != "$(printf '%b' "$8")" ] ||
    [ -e "$work/log" ] || [ -e "$work/syslog" ]; then
    echo "FAIL unit $1: exit $code, handed over '$handed', chose '$chosen', said '$said'; expected exit $5, '$6', '$7', said '$8'"
    failures=$((failures + 1))
  fi
}
unit "a speed to set"     "$both" "$unplugged" "$gma950_at" 0 GMA950CLOCK_SOURCE_SPEED=200 200 \
  'gma950clock: register 0xF0 holds none of the settings: 34d0e72d\ngma950clock: on battery power, GMA950CLOCK_SPEED_ON_BAT asks for 200 MHz'
unit "set already"        "$both" 'AC=Mains:1 BAT0=Battery' 8680ae27:33056434 1 - 400 \
  "$set400\\ngma950clock: on mains power, GMA950CLOCK_SPEED_ON_AC asks for 400 MHz"
unit "a register not shown: the program says why" "$both" "$unplugged" header 0 GMA950CLOCK_SOURCE_SPEED=200 200 ''
unit "no speed chosen"    '' "$unplugged" "$gma950_at" 255 - none "$work/defaults sets no GMA950CLOCK_SPEED; it must be 400, 250 or 200"
unit "none for the source: left as it is" 'GMA950CLOCK_SPEED_ON_AC=400\n' "$unplugged" "$gma950_at" 1 - none \
  'gma950clock: on battery power, no speed is chosen: register 0xF0 is left as it is'
unit "a speed it cannot use" 'GMA950CLOCK_SPEED_ON_AC=4OO\n' '' "$gma950_at" 255 - "$cannot4OO" \
  "$work/defaults: cannot use 'GMA950CLOCK_SPEED_ON_AC=4OO'; GMA950CLOCK_SPEED_ON_AC must be 400, 250 or 200"
echo performance >"$work/profile"
unit "performance's speed"     "$profiles" "$unplugged" 8680ae27:31056434 0 GMA950CLOCK_SOURCE_SPEED=400 400 \
  'gma950clock: the core clock is set to 250 MHz\ngma950clock: on battery power in the performance profile, GMA950CLOCK_SPEED_ON_PRF asks for 400 MHz'
rm -f "$work/profile"

# An event that read the note before the condition noted its choice compared with the choice
# before: the condition reads the source again once its choice is noted, and chooses anew where
# it changed meanwhile. Here the adapter is plugged in while the first choice, the battery's, is
# noted (by the stand-in for mv, with which the note is replaced).
printf '%b' "$both" >"$work/defaults"
power_supplies AC=Mains:0 BAT0=Battery
config_space "$gma950_at" "$work/config"
rm -f "$work/chosen" "$work/source-speed"
reader_env MV_PLUGS_IN="$work/supplies/AC/online" sh "$work/reader" --unit "$work/source-speed" >/dev/null 2>&1
if [ "$(cat "$work/chosen")" != 400 ] || [ "$(cat "$work/source-speed" 2>/dev/null)" != GMA950CLOCK_SOURCE_SPEED=400 ]; then
  echo "FAIL plugged in while @auto chose: noted '$(cat "$work/chosen")', handed over '$(cat "$work/source-speed" 2>/dev/null)'"
  failures=$((failures + 1))
fi
power_supplies

# udev's events read what the condition noted at any moment, racing its starts: the record is
# replaced whole, and never found empty, which an event would take for no start since boot.
printf '%b' "$both" >"$work/defaults"
config_space "$gma950_at" "$work/config"
echo 400 >"$work/chosen"
: >"$work/racing"
(
  while [ -e "$work/racing" ]; do reader_env sh "$work/reader" --unit "$work/source-speed" >/dev/null 2>&1; done
) &
empty=0 reads=0
while [ "$reads" -lt 3000 ]; do
  noted=
  read -r noted <"$work/chosen"
  [ -n "$noted" ] || empty=$((empty + 1))
  reads=$((reads + 1))
done
rm "$work/racing"
wait
if [ "$empty" -ne 0 ]; then
  echo "FAIL the record of what @auto chose was found empty in $empty of $reads reads"
  failures=$((failures + 1))
fi

# after NAME SUPPLIES CONFIG SET EXPECTED_STATUS: the unit's last step, once the program set SET:
# it fails where the register does not hold that speed, whatever the source asks for by then.
after() {
  printf '%b' "$both" >"$work/defaults"
  # shellcheck disable=SC2086 # a list of supplies
  power_supplies $2
  config_space "$3" "$work/config"
  reader_env sh "$work/reader" --after "$4" >/dev/null 2>&1
  code=$?
  if [ "$code" -ne "$5" ]; then
    echo "FAIL after $1: exit $code, expected $5"
    failures=$((failures + 1))
  fi
}
after "the speed it set"                 "$unplugged" 8680ae27:34056434 200 0
after "the source changed since: still"  'AC=Mains:1 BAT0=Battery' 8680ae27:34056434 200 0
after "not the speed it set"             "$unplugged" "$gma950_at" 200 1

[ "$failures" -eq 0 ] && echo "speed file reader, sleep hooks, init scripts and services: all cases passed"
exit "$failures"
