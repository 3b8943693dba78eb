#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The package's maintainer scripts, run as dpkg runs them at each step, with
# systemctl and debhelper's deb-systemd-helper and deb-systemd-invoke
# replaced by stubs that write down how they were called. On a first
# installation nothing is enabled or started and systemd reloads its units;
# every service of the package stops before an upgrade and before a
# removal; a purge forgets every unit.
#
# The scripts act only where systemd runs (/run/systemd/system exists):
# elsewhere the test runs itself again in a mount namespace of its own,
# with a /run where it does.
#
#   maintainer_scripts.sh <dpkg-deb> <package.deb>
#   exit 77: no systemd here, and no namespace to pretend one in
set -eu
dpkg_deb=$1 deb=$2
if [ ! -d /run/systemd/system ]; then
  [ -z "${ADS1256_TEST_IN_NAMESPACE:-}" ] || { echo "no /run/systemd/system in the namespace"; exit 1; }
  command -v unshare >/dev/null || { echo "systemd is not running here, and no unshare"; exit 77; }
  if ! unshare -rm true 2>/dev/null; then
    echo "systemd is not running here, and no mount namespace can be made"
    exit 77
  fi
  exec env ADS1256_TEST_IN_NAMESPACE=1 unshare -rm sh -c \
    'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec sh "$0" "$@"' "$0" "$@"
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
"$dpkg_deb" -x "$deb" "$root/pkg"
"$dpkg_deb" -e "$deb" "$root/control"
units=$(cd "$root/pkg/usr/lib/systemd/system" && ls ./*.service | sed 's|^\./||' | tr '\n' ' ' | sed 's/ $//')
[ -n "$units" ] || { echo "no service in $deb"; exit 1; }
mkdir "$root/bin"
for stub in systemctl deb-systemd-invoke deb-systemd-helper; do
  # deb-systemd-helper: no unit installed or enabled before (a first
  # installation).
  printf '#!/bin/sh\necho "%s $*" >>"%s"\ncase "$1 ${2:-}" in debian-installed*|--quiet\\ was-enabled) exit 1 ;; esac\n' \
    "$stub" "$root/calls" >"$root/bin/$stub"
  chmod +x "$root/bin/$stub"
done

failed=0
# run SCRIPT ARGS...: the calls it made, in $calls.
run() {
  : >"$root/calls"
  script=$1
  shift
  if [ -e "$root/control/$script" ]; then
    env -u DPKG_ROOT PATH="$root/bin:$PATH" sh -e "$root/control/$script" "$@" || { echo "FAIL: $script $* exited $?"; failed=1; }
  fi
  calls=$(cat "$root/calls")
}
expect() { # what
  case $calls in
    *"$1"*) ;;
    *) printf 'FAIL: %s: no "%s" among the calls:\n%s\n' "$step" "$1" "$calls"; failed=1 ;;
  esac
}
refuse() { # what
  if printf '%s\n' "$calls" | grep -q -- "$1"; then
    printf 'FAIL: %s: "%s" among the calls:\n%s\n' "$step" "$1" "$calls"
    failed=1
  fi
}

step="first installation"
for script in preinst postinst; do
  case $script in preinst) run preinst install ;; postinst) run postinst configure ;; esac
  refuse ' start'
  refuse ' restart'
  refuse '^deb-systemd-helper enable'
  refuse ' stop'
  [ "$script" = postinst ] && expect 'systemctl --system daemon-reload'
done

step="upgrade"
run preinst upgrade 1.0.0
expect "deb-systemd-invoke stop $units"
run postinst configure 1.0.0
refuse ' start'
refuse ' restart'
expect 'systemctl --system daemon-reload'

step="removal"
run prerm remove
expect "deb-systemd-invoke stop $units"
run postrm remove
expect 'systemctl --system daemon-reload'

step="purge"
run postrm purge
expect "deb-systemd-helper purge $units"

[ "$failed" -eq 0 ] && echo "ok: $units"
exit $failed
