#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The glue of each init family, against a stand-in for the speed file's reader: which of its roads
# each caller takes (the sleep hooks after a wake, elogind's and zzz's; the LSB init script's
# actions; runit's stage 1 and service; OpenRC's start, stop and clock), what it does with the
# reader's status and what it says itself; each without PATH where its init starts it so; and each
# quiet where the package was removed and left it behind as a configuration file.
# The resident service's own (its LSB script, OpenRC's service, runit's run) the same, against a
# stand-in for the service and for start-stop-daemon.
# Usage: init_files_test.sh ELOGIND_HOOK INIT_SCRIPT OPENRC_SCRIPT RUNIT_RUN ZZZ_HOOK RUNIT_CORE_SERVICE
#          SERVICE_INIT_SCRIPT SERVICE_OPENRC_SCRIPT SERVICE_RUNIT_RUN
set -u
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
hook=$1 init=$2 openrc=$3 run=$4 zzz=$5 core=$6 service_init=$7 service_openrc=$8 service_run=$9

# The reader notes its arguments ("-" for none), prints READER_SAYS and exits with READER_STATUS.
# runit's chpst and sv, and Void's pause, note how they were called.
cat >"$work/reader" <<'STANDIN'
#!/bin/sh
echo "${*:--}" >>"$CALLS"
[ -z "${READER_SAYS:-}" ] || echo "$READER_SAYS"
exit "${READER_STATUS:-0}"
STANDIN
for tool in chpst sv pause start-stop-daemon daemon; do
  # shellcheck disable=SC2016 # expanded by the stand-in
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$tool" >"$work/$tool"
done
chmod +x "$work/reader" "$work/chpst" "$work/sv" "$work/pause" "$work/start-stop-daemon" "$work/daemon"
mkdir "$work/systemd"

# The callers, as their init systems call them: CALLER [ACTION].
# shellcheck disable=SC2317,SC2016 # called through $caller; expanded by the inner shells
hook() { sh "$hook" "$@"; }
# shellcheck disable=SC2317,SC2016
zzz() { ZZZ_MODE=resume sh "$zzz"; }
# shellcheck disable=SC2317,SC2016
lsb() { sh "$init" "$@"; }
# Void's stage 1 sources its core services, and must go on whatever they do: "goes on" is said.
# shellcheck disable=SC2317,SC2016
stage1() { sh -c '. "$1"; echo "goes on"' sh "$core"; }
# openrc-run sources the script, then calls the action; ebegin and eend only print.
# shellcheck disable=SC2317,SC2016
openrc() { sh -c '. "$1"; ebegin() { :; }; eend() { return "$1"; }; "$2"' sh "$openrc" "$1"; }
# runsv runs ./run.
# shellcheck disable=SC2317,SC2016
runit() { sh "$run"; }
# The resident service's: its LSB script, OpenRC's commands of its own, runit's run.
# shellcheck disable=SC2317,SC2016
service_lsb() { sh "$service_init" "$@"; }
# shellcheck disable=SC2317,SC2016
service_openrc() { sh -c '. "$1"; ebegin() { :; }; eend() { return "$1"; }; "$2"' sh "$service_openrc" "$1"; }
# shellcheck disable=SC2317,SC2016
service_runit() { sh "$service_run"; }

failures=0
# Each row: CALLER ACTION READER_STATUS ENVIRONMENT | CALLS | STATUS | SAID. CALLER with ACTION
# (its words joined by "+"; "-": none) and ENVIRONMENT (NAME=FILE words, FILE in the test's folder; "-": none), the reader
# answering READER_STATUS: what the reader and runit's tools were called with, what the caller
# exits with and what it said, a line each joined by ";".
while IFS='|' read -r given calls expected said; do
  # shellcheck disable=SC2086 # words
  set -- $given
  caller=$1 action=$2 answer=$3
  shift 3
  [ "$action" != - ] || action=
  action=$(echo "$action" | tr + ' ')
  [ "$*" != - ] || set --
  rm -f "$work/calls"
  # shellcheck disable=SC2030 # for the caller alone
  (
    export PATH="$work:$PATH" CALLS="$work/calls" GMA950CLOCK_APPLY="$work/reader" GMA950CLOCK_DAEMON="$work/daemon"
    export GMA950CLOCK_SYSTEMD="$work/no-systemd" READER_STATUS="$answer" READER_SAYS="reader says"
    for assignment; do export "${assignment%%=*}=$work/${assignment#*=}"; done
    # shellcheck disable=SC2086 # ACTION's words
    "$caller" $action
  ) >"$work/said" 2>&1
  status=$?
  made=$({ tr '\n' ';' <"$work/calls"; } 2>/dev/null | sed "s/;\$//; s|$work|WORK|g")
  output=$(tr '\n' ';' <"$work/said" | sed 's/;$//')
  [ "$status" -eq "$expected" ] && [ "$made" = "$calls" ] && [ "$output" = "$said" ] && continue
  echo "FAIL $given: exit $status, called '$made', said '$output'; expected exit $expected, '$calls', '$said'"
  failures=$((failures + 1))
done <<'ROWS'
hook post+suspend 0 -|-|0|reader says
hook post+hibernate 0 -|-|0|reader says
hook pre+suspend 0 -||0|
hook - 0 -||0|
hook post+suspend 1 -|-|1|reader says
zzz - 0 -|-|0|reader says
lsb start 0 -|-|0|reader says
lsb restart 0 -|-|0|reader says
lsb force-reload 1 -|-|1|reader says
lsb stop 0 -||0|
lsb status 3 -|--status|3|reader says
lsb reload 0 -||3|Usage: /etc/init.d/gma950clock {start|stop|restart|force-reload|status}
lsb - 0 -||3|Usage: /etc/init.d/gma950clock {start|stop|restart|force-reload|status}
lsb start 0 GMA950CLOCK_SYSTEMD=systemd||0|gma950clock: under systemd, enable gma950clock@auto.service (or @400, @250, @200) instead
lsb status 0 GMA950CLOCK_SYSTEMD=systemd||4|gma950clock: under systemd, see systemctl status 'gma950clock@*.service'
stage1 - 0 -|-|0|reader says;goes on
stage1 - 1 -|-|0|reader says;goes on
openrc start 0 -|--required|0|reader says
openrc start 1 -|--required|1|reader says
openrc stop 0 -||0|
openrc clock 3 -|--status|3|reader says
runit - 0 -|--required;chpst -b gma950clock pause|0|reader says
runit - 1 -|--required;sv down .|0|reader says
lsb start 0 GMA950CLOCK_APPLY=removed||0|
lsb status 0 GMA950CLOCK_APPLY=removed||0|
hook post+suspend 0 GMA950CLOCK_APPLY=removed||0|
zzz - 0 GMA950CLOCK_APPLY=removed||0|
stage1 - 0 GMA950CLOCK_APPLY=removed||0|goes on
openrc start 0 GMA950CLOCK_APPLY=removed||0|
runit - 0 GMA950CLOCK_APPLY=removed|sv down .|0|
lsb start 0 GMA950CLOCK_APPLY=removed GMA950CLOCK_SYSTEMD=systemd||0|
service_lsb start 0 -|start-stop-daemon --start --quiet --oknodo --background --make-pidfile --pidfile /run/gma950clockd.pid --exec WORK/daemon -- auto|0|
service_lsb stop 0 -|start-stop-daemon --stop --quiet --oknodo --retry TERM/5 --pidfile /run/gma950clockd.pid --exec WORK/daemon|0|
service_lsb reload 0 -|start-stop-daemon --stop --signal HUP --quiet --pidfile /run/gma950clockd.pid --exec WORK/daemon|0|
service_lsb status 0 -|start-stop-daemon --status --pidfile /run/gma950clockd.pid --exec WORK/daemon;--status|0|gma950clockd: keeping the clock at the speed chosen;reader says
service_lsb start 0 GMA950CLOCK_SYSTEMD=systemd||0|gma950clockd: under systemd, enable gma950clock@auto.service instead
service_lsb - 0 -||3|Usage: /etc/init.d/gma950clockd {start|stop|restart|reload|force-reload|status}
service_lsb start 0 GMA950CLOCK_DAEMON=removed||0|
service_openrc clock 3 -|--status|3|reader says
service_openrc reload 0 -|start-stop-daemon --signal HUP --pidfile /run/.pid|0|
service_runit - 0 -|daemon auto|0|
service_runit - 0 GMA950CLOCK_DAEMON=removed|sv down .|0|
ROWS

# Debian's runit starts init scripts with no PATH at all, and zzz hands over whatever its caller
# had: neither needs one to run the reader. Debian's runit has no pause.
for caller in "$init start" "$zzz"; do
  rm -f "$work/calls"
  # shellcheck disable=SC2086 # the script and its action
  env -u PATH CALLS="$work/calls" GMA950CLOCK_APPLY="$work/reader" GMA950CLOCK_SYSTEMD="$work/no-systemd" \
    /bin/sh $caller >/dev/null 2>&1
  if [ "$(cat "$work/calls" 2>/dev/null)" != - ]; then
    echo "FAIL without PATH, $caller: called '$(cat "$work/calls" 2>/dev/null)'"
    failures=$((failures + 1))
  fi
done
rm -f "$work/calls" "$work/pause"
# shellcheck disable=SC2031 # the test's own PATH
env PATH="$work:$PATH" CALLS="$work/calls" GMA950CLOCK_APPLY="$work/reader" sh "$run"
if [ "$(tr '\n' ';' <"$work/calls")" != "--required;chpst -b gma950clock sleep infinity;" ]; then
  echo "FAIL runit without Void's pause: called '$(cat "$work/calls")'"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "sleep hooks, init scripts and services: all cases passed"
exit "$failures"
