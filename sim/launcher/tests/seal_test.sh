#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# seal_test.sh CASE LAUNCHER PROBE: a launcher keeps a program away from the
# host's hardware. The "host" is a private user and mount namespace made
# here, whose /dev and /sys/class carry fake hardware nodes (binds of
# /dev/null, files in a tmpfs): the real /dev and /sys are never touched.
# PROBE (static, raw system calls) opens every fake; on its own it must
# reach them all, under the launcher none, or the launcher must refuse.
#
#   sealed-root   the launcher as root in its namespace
#   sealed-user   the launcher as an ordinary user (uid 1000)
#   refused-root  root that can make no namespace: no user namespaces left,
#                 no CAP_SYS_ADMIN
#   refused-user  an ordinary user that can make no user namespace (in a
#                 chroot, which may not make one)
#   no-hardware   no namespace either, but no hardware on the "host": the
#                 program runs
# EMULATOR (a cross build's qemu-user command) starts the launcher and the
# probe; under it a user namespace cannot be made (qemu has threads), so a
# refusal counts as well as a seal.
set -eu
case=$1 launcher=$2 probe=$3
EMULATOR=${EMULATOR:-}

if [ -z "${SEAL_TEST_INSIDE:-}" ]; then
  if ! unshare --user --map-root-user --mount true 2>/dev/null; then
    echo "no user namespaces on this machine: skipped"
    exit 77
  fi
  exec unshare --user --map-root-user --mount env SEAL_TEST_INSIDE=1 sh "$0" "$@"
fi

fail() { echo "FAIL: $*"; exit 1; }

# The fake host: a /dev of its own, with the ordinary nodes from the real
# one and, unless there is to be no hardware, fake hardware nodes.
dev=$(mktemp -d)
mount -t tmpfs seal-test-dev "$dev"
for n in null zero full random urandom tty; do
  touch "$dev/$n" && mount --bind "/dev/$n" "$dev/$n"
done
mkdir "$dev/pts" "$dev/shm"
mount --rbind /dev/pts "$dev/pts"
ln -s /proc/self/fd "$dev/fd"
mount -t tmpfs seal-test-class /sys/class
paths=""
if [ "$case" != no-hardware ]; then
  for n in mem gpiomem gpiochip0 spidev0.0; do
    touch "$dev/$n" && mount --bind /dev/null "$dev/$n"
    paths="$paths /dev/$n"
  done
  # The kernel's older GPIO interface: the class directory, and an exported
  # line whose controls lie elsewhere in sysfs.
  mkdir -p /sys/class/gpio /sys/class/lines/gpio4
  touch /sys/class/gpio/export /sys/class/lines/gpio4/value
  ln -s ../lines/gpio4 /sys/class/gpio/gpio4
  paths="$paths /sys/class/gpio/export /sys/class/gpio/gpio4/value /sys/class/lines/gpio4/value"
fi
mount --rbind "$dev" /dev
probeArgs="$paths /dev/null"

jail=""
as() { # user command...: as root or as uid 1000 in a nested user namespace
  user=$1
  shift
  if [ "$user" = root ]; then
    "$@"
  else
    unshare --user --map-user=1000 --map-group=1000 ${jail:+--root=$jail} "$@"
  fi
}

user=root
case $case in *-user) user=1000 ;; esac

# The fakes must be reachable without the launcher, or the test shows nothing.
direct=$(as $user $EMULATOR "$probe" $probeArgs)
for p in $paths; do
  echo "$direct" | grep -qx "$p: opened" || fail "the fake $p cannot be opened even without the launcher: $direct"
done

case $case in
  refused-root) echo 0 >/proc/sys/user/max_user_namespaces ;;
  refused-user)
    jail=$(mktemp -d)
    mount --rbind / "$jail" ;;
  no-hardware) echo 0 >/proc/sys/user/max_user_namespaces ;;
esac
noAdmin=""
case $case in refused-root | no-hardware) noAdmin="setpriv --bounding-set -sys_admin" ;; esac

status=0
out=$(as $user $noAdmin $EMULATOR "$launcher" "$probe" $probeArgs 2>"$dev/err") || status=$?
err=$(cat "$dev/err")
echo "status $status"
echo "out: $out"
echo "err: $err"
name=$(basename "$launcher")

refused() {
  [ "$status" -eq 125 ] || fail "refused with status $status, not 125"
  [ -z "$out" ] || fail "the program ran although the launcher refused"
  echo "$err" | grep -q "^$name: cannot make a private mount namespace (.*), and this machine has /dev/.*: refusing to start $probe, which could reach it$" ||
    echo "$err" | grep -q "^$name: cannot make a private mount namespace (.*), and this machine has /sys/class/gpio" ||
    fail "no refusal message: $err"
}
sealed() {
  for p in $paths; do
    echo "$out" | grep -qx "$p: EACCES\|$p: ENOENT" || fail "$p under the launcher: $out"
  done
  # The ordinary nodes stay usable.
  echo "$out" | grep -qx "/dev/null: opened" || fail "/dev/null under the launcher: $out"
  # A static program: the emulation never took hold, and the run is reported.
  [ "$status" -eq 125 ] || fail "status $status, not 125"
  echo "$err" | grep -q "^$name: .* did not take hold in $probe: its run does not count$" || fail "$err"
}

case $case in
  sealed-*)
    if [ -n "$EMULATOR" ] && [ -z "$out" ]; then refused; else sealed; fi ;;
  refused-*) refused ;;
  no-hardware)
    echo "$out" | grep -qx "/dev/null: opened" || fail "the program did not run: $out"
    [ "$status" -eq 125 ] || fail "status $status, not 125" ;;
  *) fail "no case $case" ;;
esac
echo "ok"
