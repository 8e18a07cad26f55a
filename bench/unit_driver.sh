#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Benchmark driver inside the Debian 12 systemd guest, where the package is installed, in a boot
# that counts instructions, so the figures repeat: three starts each of gma950clock@400.service as
# installed, of gma950clock@auto.service, which reads the speed file and the power supplies too,
# and of the same service in a unit without any hardening (Type=notify as the installed one:
# systemd logs no "Starting" line for a simple service), each timed from systemd's "Starting"
# line to the service's first line, with the CPU the unit used; the medians are printed, and the
# exposure systemd-analyze security rates the units at.
exec >/dev/ttyS0 2>&1
# shellcheck source=lab/guest-lib.sh # where the harness puts it in the guest
. /lab/guest-lib.sh

# QEMU's VGA is no GMA 950: the service says so, its first line, and ends, after the same work as
# on the GMA 950 up to its first read of the register.
first_line='not an Intel(R) GMA 950'
median() { sort -n | sed -n 2p; }

# start UNIT: one start; prints the milliseconds to the first line and the CPU milliseconds.
start() {
  systemctl reset-failed "$1" 2>/dev/null
  cursor=$(journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
  systemctl start "$1" 2>/dev/null
  echo "$(lab_journal_ms "$cursor" "systemd[1]: Starting $1" "$first_line")" \
    "$(($(systemctl show -P CPUUsageNSec "$1") / 1000000))"
}

# measure UNIT WHAT: three starts of UNIT, then one line of medians.
measure() {
  { start "$1"; start "$1"; start "$1"; } >/tmp/runs
  if [ "$(awk 'NF == 2' /tmp/runs | wc -l)" -ne 3 ]; then
    echo "lab: FAIL: $1 did not print its first line three times: $(tr '\n' ' ' </tmp/runs)"
    lab_failed=$((lab_failed + 1))
    return
  fi
  echo "bench: $1 ($2): start to first line $(cut -d' ' -f1 /tmp/runs | median) ms," \
    "CPU $(cut -d' ' -f2 /tmp/runs | median) ms (runs, line/CPU: $(awk '{ printf "%s%s/%s", (NR > 1 ? " " : ""), $1, $2 }' /tmp/runs))"
}

systemctl is-system-running --wait >/dev/null
cat >/etc/systemd/system/gma950clock-unhardened@.service <<'UNIT'
[Unit]
Description=gma950clockd without any hardening, for comparison

[Service]
Type=notify
ExecStart=/usr/lib/gma950clock/gma950clockd %i
SyslogIdentifier=gma950clock
UNIT
systemctl daemon-reload
echo "bench: systemd $(systemctl --version | awk 'NR == 1 { print $2 }'), $(uname -m), guest time counted in instructions"
printf 'GMA950CLOCK_SPEED_ON_AC=400\nGMA950CLOCK_SPEED_ON_BAT=200\n' >/etc/default/gma950clock
measure gma950clock@400.service "as installed"
measure gma950clock@auto.service "the speed for the power source"
measure gma950clock-unhardened@400.service "no hardening"
for unit in gma950clock@400.service gma950clock@auto.service; do
  echo "bench: $unit: exposure $(systemd-analyze security "$unit" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p') (systemd-analyze security)"
done
lab_finish
