#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Driver inside a throwaway systemd guest with nothing at PCI 00:02.0: Debian's autopkgtest runs the
# source package's own tests (debian/tests) against the package built for it, with its null
# runner, here, as on a testbed of Debian's CI. The guest is discarded after the run, so the
# restrictions that ask for a machine of the test's own (it loads a kernel module and removes the
# package) hold; the null runner cannot know that and is told.
exec >/dev/ttyS0 2>&1
# shellcheck source=lab/guest-lib.sh # where the harness puts it in the guest
. /lab/guest-lib.sh

lab_check "the system is up" systemctl is-system-running --wait
status=0
autopkgtest --ignore-restrictions=isolation-machine,breaks-testbed --output-dir /tmp/autopkgtest \
  /lab/source/gma950clock_*.deb /lab/source/*.dsc -- null || status=$?
echo "lab: autopkgtest's summary:"
cat /tmp/autopkgtest/summary
# 0: every test passed; 2: some were skipped (none may be, here); anything else failed.
lab_check "autopkgtest passes every test (exit $status)" test "$status" -eq 0
lab_check "the test ran, not skipped" grep -q '^gma950-model *PASS' /tmp/autopkgtest/summary
lab_finish
