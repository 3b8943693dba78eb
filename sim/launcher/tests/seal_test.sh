#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# seal_test.sh CASE LAUNCHER PROBE [CLIENT]: a launcher keeps a program away
# from the host's hardware. The "host" is a private user, mount and network
# namespace made here, whose /dev, /run and /sys/class carry fake hardware
# (binds of /dev/null, a FIFO, files in a tmpfs) and fake daemons: a root
# daemon with a small capability set (as Debian runs bluetoothd), serving a
# pigpiod's TCP port 8888 and a Unix socket. The real /dev, /run and /sys
# are never touched, nor the real network. PROBE (static, raw system calls)
# opens every fake, connects to every daemon and reaches through the
# daemon's /proc/PID/root; on its own it must reach them all, under the
# launcher none, or the launcher must refuse. "/" of the fake host is
# shared, as on a systemd host: a cover must not land on it.
#
#   sealed-root    the launcher as root in its namespace
#   sealed-user    the launcher as an ordinary user (uid 1000)
#   sealed-chroot  root in a chroot whose "/" is no mount of its own (as
#                  pbuilder makes)
#   refused-chroot the same chroot with a daemon's FIFO on its own directory,
#                  the chroot's outer mount, which the namespace cannot make
#                  private: refused, and no cover lands on the host
#   host-network   root with ADS1256_SIM_NETWORK=host: the daemon's port is
#                  reached, the rest stays sealed, and the launcher says so
#   refused-root   root that can make no namespace: no user namespaces left,
#                  no CAP_SYS_ADMIN
#   refused-user   an ordinary user that can make no user namespace (in a
#                  chroot, which may not make one)
#   no-hardware    no namespace either, but no hardware on the "host": the
#                  program runs
#   preload-hides  CLIENT (launcher_path_client) finds none of the host's
#                  hardware on its path, not even a node the cover leaves
#                  visible: the preload hides them (ENOENT, not EACCES)
# EMULATOR (a cross build's qemu-user command) starts the launcher and the
# probe; under it a user namespace cannot be made (qemu has threads), so a
# refusal counts as well as a seal.
set -eu
case=$1 launcher=$2 probe=$3 client=${4:-}
EMULATOR=${EMULATOR:-}

if [ -z "${SEAL_TEST_INSIDE:-}" ]; then
  if ! unshare --user --map-root-user --mount --net true 2>/dev/null; then
    echo "no user namespace can be made here (none left, or in a chroot): skipped"
    exit 77
  fi
  exec unshare --user --map-root-user --mount --net env SEAL_TEST_INSIDE=1 sh "$0" "$@"
fi

fail() { echo "FAIL: $*"; exit 1; }

# Everything made here lies in one tmpfs, gone with the test.
work=$(mktemp -d)
mount -t tmpfs seal-test "$work"
daemon=""
cleanup() {
  [ -z "$daemon" ] || kill "$daemon" 2>/dev/null || true
  cd /
  umount -l "$work" 2>/dev/null || true
  rmdir "$work"
}
trap cleanup EXIT

# The fake host: a /dev of its own, with the ordinary nodes from the real
# one and, unless there is to be no hardware, fake hardware nodes.
dev=$work/dev
mkdir "$dev"
for n in null zero full random urandom tty; do
  touch "$dev/$n" && mount --bind "/dev/$n" "$dev/$n"
done
mkdir "$dev/pts" "$dev/shm"
mount --rbind /dev/pts "$dev/pts"
ln -s /proc/self/fd "$dev/fd"
mount -t tmpfs seal-test-class /sys/class
mount -t tmpfs seal-test-run /run
paths=""
if [ "$case" != no-hardware ]; then
  for n in mem gpiomem gpiomem0 gpiochip0 spidev0.0; do
    touch "$dev/$n" && mount --bind /dev/null "$dev/$n"
    paths="$paths /dev/$n"
  done
  # pigpio's command pipe.
  mkfifo "$dev/pigpio"
  paths="$paths /dev/pigpio"
  # The kernel's older GPIO interface: the class directory, and an exported
  # line whose controls lie elsewhere in sysfs.
  mkdir -p /sys/class/gpio /sys/class/lines/gpio4
  touch /sys/class/gpio/export /sys/class/lines/gpio4/value
  ln -s ../lines/gpio4 /sys/class/gpio/gpio4
  paths="$paths /sys/class/gpio/export /sys/class/gpio/gpio4/value /sys/class/lines/gpio4/value"
fi
mount --rbind "$dev" /dev

user=root
case $case in *-user) user=1000 ;; esac

if [ "$case" != no-hardware ]; then
  # The network's loopback, and on it the stand-in pigpiod, root with no
  # capability but CAP_NET_BIND_SERVICE, with a Unix socket of its own.
  python3 -c 'import fcntl, socket, struct
fcntl.ioctl(socket.socket(socket.AF_INET, socket.SOCK_DGRAM), 0x8914, struct.pack("16sH22x", b"lo", 1 | 8))'
  setpriv --bounding-set -all,+net_bind_service python3 -c 'import os, signal, socket, sys
t = socket.socket()
t.bind(("127.0.0.1", 8888))
t.listen(16)
u = socket.socket(socket.AF_UNIX)
u.bind("/run/pigpiod.sock")
u.listen(16)
open(sys.argv[1], "w").close()
signal.pause()' "$work/daemon-ready" &
  daemon=$!
  i=0
  while [ ! -e "$work/daemon-ready" ]; do
    i=$((i + 1))
    [ $i -lt 300 ] || fail "the stand-in daemon did not start"
    sleep 0.1
  done
  grep -q "^CapEff:.*0000000000000400$" "/proc/$daemon/status" || fail "the stand-in daemon's capabilities: $(grep Cap "/proc/$daemon/status")"
  paths="$paths tcp:8888 unix:/run/pigpiod.sock"
  # Another process's view of the files: only root reaches a root daemon's.
  [ "$user" != root ] || paths="$paths /proc/$daemon/root/dev/mem /proc/$daemon/root/sys/class/gpio/export"
fi
probeArgs="$paths /dev/null"

jail=""
as() { # user command...: as root or as uid 1000 in a nested user namespace
  user=$1
  shift
  if [ "$user" = root ]; then
    ${jail:+chroot "$jail"} "$@"
  else
    unshare --user --map-user=1000 --map-group=1000 ${jail:+--root=$jail} "$@"
  fi
}

# The fakes must be reachable without the launcher, or the test shows nothing.
reachable() {
  direct=$(as $user $EMULATOR "$probe" $probeArgs)
  for p in $paths; do
    echo "$direct" | grep -qx "$p: opened" || fail "$1: the fake $p cannot be reached without the launcher: $direct"
  done
}
reachable "before the launcher"

case $case in
  refused-root) echo 0 >/proc/sys/user/max_user_namespaces ;;
  refused-user)
    jail=$work/jail
    mkdir "$jail"
    mount --rbind / "$jail" ;;
  no-hardware) echo 0 >/proc/sys/user/max_user_namespaces ;;
  sealed-chroot | refused-chroot)
    # A plain directory (no mount of its own) with the system, the fake
    # host's /dev, /run, /proc and /sys, and the build, mounted into it.
    jail=$work/jail
    mkdir -p "$jail/tmp" "$jail/root"
    chmod 1777 "$jail/tmp"
    for d in usr etc dev run proc sys bin sbin lib lib32 lib64 libx32; do
      if [ "$d" = run ] && [ "$case" = refused-chroot ]; then
        mkdir "$jail/run" && mkfifo "$jail/run/pigpio"
      elif [ -L "/$d" ]; then
        cp -P "/$d" "$jail/$d"
      elif [ -d "/$d" ]; then
        mkdir "$jail/$d" && mount --rbind "/$d" "$jail/$d"
      fi
    done
    for d in "$(dirname "$launcher")" "$(dirname "$probe")"; do
      if [ ! -d "$jail$d" ]; then
        mkdir -p "$jail$d" && mount --rbind "$d" "$jail$d"
      fi
    done
    [ "$case" = refused-chroot ] || reachable "in the chroot" ;;
esac
noAdmin=""
case $case in refused-root | no-hardware) noAdmin="setpriv --bounding-set -sys_admin" ;; esac
# From here on the fake host's mounts propagate, as a systemd host's do.
case $case in sealed-* | host-network | preload-hides | refused-chroot) mount --make-rshared / ;; esac
network=""
[ "$case" != host-network ] || network="env ADS1256_SIM_NETWORK=host"

status=0
if [ "$case" = preload-hides ]; then
  out=$(as $user $EMULATOR "$launcher" "$client" --gtest_filter=KernelPaths.HostHardwareIsAbsentHoweverSpelt 2>"$work/err") || status=$?
else
  out=$(as $user $noAdmin $network $EMULATOR "$launcher" "$probe" $probeArgs 2>"$work/err") || status=$?
fi
err=$(cat "$work/err")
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
    if [ "$p" = tcp:8888 ] && [ "$case" = host-network ]; then
      echo "$out" | grep -qx "$p: opened" || fail "$p not reached with ADS1256_SIM_NETWORK=host: $out"
      continue
    fi
    echo "$out" | grep -qx "$p: EACCES\|$p: ENOENT\|$p: ECONNREFUSED" || fail "$p under the launcher: $out"
  done
  # The ordinary nodes stay usable.
  echo "$out" | grep -qx "/dev/null: opened" || fail "/dev/null under the launcher: $out"
  # A static program: the emulation never took hold, and the run is reported.
  [ "$status" -eq 125 ] || fail "status $status, not 125"
  echo "$err" | grep -q "^$name: .* did not take hold in $probe: its run does not count$" || fail "$err"
  # Nothing the launcher mounted shows on the host.
  reachable "after the launcher"
}

case $case in
  sealed-*)
    if [ -n "$EMULATOR" ] && [ -z "$out" ]; then refused; else sealed; fi ;;
  host-network)
    sealed
    echo "$err" | grep -qx "$name: ADS1256_SIM_NETWORK=host: $probe can reach this machine's network, and every daemon on its ports" ||
      fail "the launcher did not say that the program reaches the network: $err" ;;
  preload-hides)
    [ "$status" -eq 0 ] || fail "the client found some of the host's hardware (status $status)"
    reachable "after the launcher" ;;
  refused-chroot)
    [ "$status" -eq 125 ] || fail "status $status, not 125"
    [ -z "$out" ] || fail "the program ran although the launcher refused"
    echo "$err" | grep -qx "$name: cannot cover the host's /run/pigpio (its mount is not private: a mount there would show on the host): refusing to start the program" ||
      fail "no refusal message: $err"
    ! grep -q " $jail/run/pigpio " /proc/self/mountinfo || fail "a cover landed on the host: $(grep " $jail/run/pigpio " /proc/self/mountinfo)" ;;
  refused-*) refused ;;
  no-hardware)
    echo "$out" | grep -qx "/dev/null: opened" || fail "the program did not run: $out"
    [ "$status" -eq 125 ] || fail "status $status, not 125" ;;
  *) fail "no case $case" ;;
esac
echo "ok"
