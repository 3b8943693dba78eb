#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The rights of the package's services, as systemd rates them: every unit
# unpacked from the package, by `systemd-analyze security --offline=true`,
# must have an overall exposure of at most MAX (0.0 to 10.0), and fail no
# check of systemd's but the ones named, as systemd-analyze names them
# (e.g. CapabilityBoundingSet=~CAP_SYS_RAWIO for a capability kept,
# User=/DynamicUser= for a service that runs as root): CHECK for every
# unit, UNIT:CHECK for that unit alone (ads1256-recorder.service:...). The
# figure alone is loose: a unit that loses PrivateNetwork=yes or a
# system-call filter stays under any sensible MAX, but fails a check that
# is not named.
#
#   unit_security.sh <dpkg-deb> <package.deb> MAX [[UNIT:]CHECK...]
#   exit 77: no systemd here
set -eu
dpkg_deb=$1 deb=$2 max=$3
shift 3
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not installed"; exit 77; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
"$dpkg_deb" -x "$deb" "$root/pkg"
units=$(find "$root/pkg/usr/lib/systemd/system" -name '*.service' 2>/dev/null | sort)
[ -n "$units" ] || { echo "no service in $deb"; exit 1; }
failed=0
for unit in $units; do
  name=${unit##*/}
  # In plain ASCII, whatever the locale: a failed check is "- NAME ...", the
  # last line "-> Overall exposure level for NAME: 0.7 SAFE :-)".
  report=$(LC_ALL=C SYSTEMD_UTF8=0 systemd-analyze security --offline=true "$unit" 2>&1) || true
  figure=$(printf '%s\n' "$report" | sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\) .*$/\1/p')
  if [ -z "$figure" ]; then
    printf '%s: no exposure figure from systemd-analyze:\n%s\n' "$name" "$report"
    failed=1
    continue
  fi
  echo "$name: exposure $figure (at most $max)"
  if ! awk -v f="$figure" -v m="$max" 'BEGIN { exit !(f <= m) }'; then
    printf '%s\n' "$report" | grep '^- ' || true
    echo "$name: exposure $figure is above $max"
    failed=1
  fi
  # Each failed check, a capability (or group of them) kept included, is a
  # line of its own: "- NAME   description   exposure".
  for check in $(printf '%s\n' "$report" | sed -n 's/^- \([^ ]*\) .*$/\1/p'); do
    case " $* " in
      *" $check "* | *" $name:$check "*) ;;
      *)
        printf '%s\n' "$report" | grep -F -- "- $check " || true
        echo "$name: fails the check $check"
        failed=1
        ;;
    esac
  done
done
exit $failed
