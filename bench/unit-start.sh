#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What the sandbox costs the clock: the start of the installed gma950clock@400.service and @auto
# against the same service in a unit without hardening, in the lab's Debian 12 systemd guest.
# QEMU's software emulation runs about as fast as an Atom N270, and with -icount every guest
# instruction counts 2 ns of guest time, so the figures repeat whatever else the host is doing.
# How soon the clock is back after a resume, on the lab's GMA 950: bench/resume-to-set.sh.
# Usage: bench/unit-start.sh [BUILD_DIR]   (default: build/release, where the release workflow ran)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
# Debian's package, which the release workflow's lab builds with sbuild before its guests boot.
package=$build/lab/debian-package
ls "$package"/gma950clock_*.deb >/dev/null 2>&1 ||
  { echo "no Debian package in $package: run cmake --workflow --preset release" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
lab/debian-guest --suite bookworm --init systemd --package "$package" --cache "$build/lab" \
  --driver bench/unit_driver.sh --log "$work/starts.log" --qemu -icount --qemu shift=1,sleep=off \
  >/dev/null || status=$?
if [ "$status" -ne 0 ]; then
  [ ! -r "$work/starts.log" ] || cat "$work/starts.log"
  echo "bench: the guest failed" >&2
  exit "$status"
fi
grep '^bench: ' "$work/starts.log"
