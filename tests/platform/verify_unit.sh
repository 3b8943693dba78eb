#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The package's service units as systemd reads them: systemd-analyze verify
# on every unit unpacked from the package, which must report nothing at all (an
# unknown key is only a warning to systemd, and an error here). A unit
# names /usr/bin/<program>, which is not installed on this machine: the
# copy checked names the unpacked program instead, and man finds the
# unpacked manual page for the unit's Documentation=.
#
#   verify_unit.sh <dpkg-deb> <package.deb> <unit it must hold>
#   exit 77: no systemd here
set -eu
dpkg_deb=$1 deb=$2 own=$3
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not installed"; exit 77; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
"$dpkg_deb" -x "$deb" "$root/pkg"
units=$(find "$root/pkg/usr/lib/systemd/system" -name '*.service' 2>/dev/null | sort)
[ -n "$units" ] || { echo "no service in $deb"; exit 1; }
case $units in */"$own"*) ;; *) echo "no $own in $deb"; exit 1 ;; esac
mkdir "$root/check"
status=0
for unit in $units; do
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/pkg/usr/bin/|" "$unit" >"$root/check/${unit##*/}"
done
report=$(cd "$root/check" && MANPATH="$root/pkg/usr/share/man" systemd-analyze verify ./*.service 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$report" ]; then
  printf 'systemd-analyze verify (status %s):\n%s\n' "$status" "$report"
  exit 1
fi
echo "systemd-analyze verify: clean"
