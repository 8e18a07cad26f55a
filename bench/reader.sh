#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What the speed file's reader costs an event, counted by callgrind (instructions, repeatable,
# unlike seconds), with every process it starts followed: how many processes the event takes and
# their instructions all together, for each reader given (the compiled one as Debian builds it, the
# static one, and 1.8.0's shell reader, run by sh as its callers run it), beside /bin/true. The
# events, against a speed file, power supplies and a configuration file of 00:02.0 of the bench's
# own (no device of this machine is read), and /bin/true for the program:
#   plug, set already   udev's --event without systemd, where register 0xF0 holds the speed
#   plug, written       the same, where the program is to write it
#   @auto under systemd the unit's condition (--unit), the program and its last step (--after)
#   status              --status
# Usage: bench/reader.sh READER...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: bench/reader.sh READER..." >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf 'GMA950CLOCK_SPEED_ON_AC=400\nGMA950CLOCK_SPEED_ON_BAT=200\n' >"$work/defaults"
mkdir -p "$work/supplies/AC" "$work/supplies/BAT0"
echo Mains >"$work/supplies/AC/type"
echo 1 >"$work/supplies/AC/online"
echo Battery >"$work/supplies/BAT0/type"
# A GMA 950 whose register holds 400 MHz's value, or its power-on value.
config() { { printf '\x86\x80\xae\x27'; head -c 236 /dev/zero; printf '%b' "$1"; head -c 12 /dev/zero; } >"$work/config"; }
export GMA950CLOCK_DEFAULTS=$work/defaults GMA950CLOCK_PROGRAM=/bin/true GMA950CLOCK_CONFIG=$work/config \
  GMA950CLOCK_POWER_SUPPLIES=$work/supplies GMA950CLOCK_LOG_SOCKET=$work/log.socket GMA950CLOCK_KMSG=$work/kmsg \
  GMA950CLOCK_LOCK=$work/lock GMA950CLOCK_CHOSEN=$work/chosen GMA950CLOCK_PROFILE=$work/profile \
  GMA950CLOCK_SYSTEMD=$work/no-systemd GMA950CLOCK_LOG_WAIT=0

# counted COMMAND...: "PROCESSES INSTRUCTIONS" of COMMAND and all it starts. Each process's count
# goes to a file of its own: the output of the program a reader starts goes to the reader.
counted() {
  rm -rf "$work/counts"
  mkdir "$work/counts"
  valgrind --tool=callgrind --callgrind-out-file=/dev/null --trace-children=yes --log-file="$work/counts/%p" \
    "$@" >/dev/null 2>&1 || true
  cat "$work/counts"/* |
    awk '/== Collected : / { processes++; instructions += $NF } END { printf "%d %d\n", processes, instructions }'
}
# A reader the way its callers start it: a script through sh.
start() { if head -c 2 "$1" | grep -q '#!'; then echo sh "$1"; else echo "$1"; fi; }

read -r _ baseline < <(counted /bin/true)
echo "bench: /bin/true: $baseline instructions"
for reader in "$@"; do
  # shellcheck disable=SC2046 # the command's words
  set -- $(start "$reader")
  config '\x33\x05\x64\x34'
  read -r held_processes held < <(counted "$@" --event)
  config '\x30\x05\x64\x34'
  read -r written_processes written < <(counted "$@" --event)
  config '\x30\x05\x64\x34'
  rm -f "$work/chosen"
  read -r condition_processes condition < <(counted "$@" --unit "$work/source-speed")
  read -r program_processes program < <(counted /bin/true 400)
  config '\x33\x05\x64\x34'
  read -r last_processes last < <(counted "$@" --after 400)
  read -r status_processes status < <(counted "$@" --status)
  awk -v reader="$reader" -v baseline="$baseline" -v hp="$held_processes" -v h="$held" -v wp="$written_processes" \
    -v w="$written" -v ap="$((condition_processes + program_processes + last_processes))" \
    -v a="$((condition + program + last))" -v sp="$status_processes" -v s="$status" 'BEGIN {
      printf "bench: %s: plug, set already: %d process(es), %d instructions (%.2f x /bin/true); ", reader, hp, h, h / baseline
      printf "plug, written: %d, %d; @auto under systemd: %d, %d; status: %d, %d\n", wp, w, ap, a, sp, s }'
done
