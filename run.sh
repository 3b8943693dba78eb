#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One entry point for a newcomer on a fresh Debian machine (or a Pi).
#
#   ./run.sh demo      set up, build, log a moving signal on the simulated board, draw it
#   ./run.sh scan      set up, build, and show ad_scan live (Ctrl-C to stop)
#   ./run.sh test      set up, build every board, run the whole suite: native,
#                      AddressSanitizer, and the Pi's armhf and arm64 under qemu;
#                      the real-board programs also run on the emulated Pi, the
#                      kernel board's on emulated kernel devices. Then the same
#                      on the other Debian release (bookworm on a trixie
#                      machine, trixie on a bookworm one), in a root of its own
#                      (docs/releases.md: ADS1256_ROOTS_DIR,
#                      ADS1256_ROOT_MAX_AGE_DAYS, ADS1256_OTHER_RELEASE=skip).
#                      Ends with the releases tested and the counts of every
#                      suite
#   ./run.sh test-release  the suites each release must pass (the native
#                      simulated, real and kernel boards with their packages,
#                      and the arm64 kernel board of a Pi 5): what `test` runs
#                      in the other release's root
#   ./run.sh test-arm  only the armhf and arm64 suites, cross-built, under qemu
#   ./run.sh package   Debian packages of the real-board and kernel-board
#                      programs: this machine's architecture, armhf and arm64
#   ./run.sh bench     set up, build, time a block end against the bare write and
#                      a sweep's rows against snprintf, plot_log on a long
#                      log against a bare Python pass, and ad_record at the
#                      converter's limits (virtual time, strict model)
#   ./run.sh help      this list
#
# Every build is a preset of CMakePresets.json, run as its workflow
# (configure, build, test or package): `cmake --workflow --preset sim` does
# without this script what `./run.sh test` does for the simulated board
# (after `hardware`, whose programs its tests run on the emulated Pi). This
# script installs what the presets need and runs them.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
# At most 8 jobs: the build shares the machine.
JOBS=$(nproc 2>/dev/null || echo 2)
[ "$JOBS" -le 8 ] || JOBS=8
export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS CTEST_PARALLEL_LEVEL=$JOBS

say() { printf '==> %s\n' "$*"; }

# Root's commands: directly as root, else through sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
# apt waits for another apt on the machine instead of failing at once.
APT=(apt-get -o DPkg::Lock::Timeout=900)

# Whether a package is installed: "name:arch" for that architecture, a bare
# name for the machine's own or "all". dpkg-query of a bare name answers for
# any architecture: the arm64 copy of a package that is not Multi-Arch: same
# would pass for the machine's own.
installed() { # package[:arch]
  local want
  case $1 in
    *:*) want=${1#*:} ;;
    *) want="$(dpkg --print-architecture)|all" ;;
  esac
  dpkg-query -W -f='${Architecture} ${db:Status-Abbrev}\n' "$1" 2>/dev/null | grep -Eq "^($want) ii"
}

# Installs the Debian packages that are missing, and only those.
need_packages() {
  local missing=() p
  for p in "$@"; do
    installed "$p" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]}"
  as_root "${APT[@]}" update -qq
  # Through env: sudo clears the caller's environment, and a debconf question
  # asked behind the >/dev/null below would wait for an answer nobody sees.
  as_root env DEBIAN_FRONTEND=noninteractive "${APT[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Every preset configures with the tests, so GoogleTest is part of the base;
# the packages take their dependencies from dpkg-shlibdeps (dpkg-dev).
BASE_PACKAGES=(cmake make g++ dpkg-dev libbcm2835-dev libgpiod-dev libgtest-dev libgmock-dev)
# The tests' own: the kernel devices' clients are Debian's gpiod tools and
# Python bindings, the services are checked with systemd-analyze, the
# source package is built with debhelper.
TEST_PACKAGES=(libbenchmark-dev python3 python3-numpy python3-matplotlib tmux lintian clang-format debhelper
               gpiod python3-libgpiod python3-spidev systemd)

# The board this machine has: "hardware" on a Raspberry Pi, "sim" elsewhere
# (cmake/board.cmake decides, for CMake and this script alike).
board() { cmake -P "$ROOT/cmake/board.cmake"; }

# Where a preset builds: build/ for the simulated board, build-<preset>/ for
# every other (the binaryDir of CMakePresets.json).
preset_dir() { if [ "$1" = sim ]; then echo "$ROOT/build"; else echo "$ROOT/build-$1"; fi; }

# Runs a workflow that builds but does not test; its output only if it fails.
workflow() { # preset
  local log
  log=$(mktemp)
  if ! cmake --workflow --preset "$1" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    rm -f "$log"
    echo "cmake --workflow --preset $1 failed" >&2
    exit 1
  fi
  rm -f "$log"
}

# --- The suites and their counts --------------------------------------------
# Each suite is one preset's workflow: configure, build, test. Its counts
# come from the JUnit file its ctest writes (ctest-junit.xml in the build
# directory); a suite that fails goes on to the next, and the closing line
# counts them all.
TESTS_PASSED=0 TESTS_FAILED=0 TESTS_SKIPPED=0
FAILED_SUITES=()

junit_attr() { # file name: an attribute of the <testsuite> element
  sed -n '/<testsuite/,/>/s/^.*[[:space:]]'"$2"'="\([0-9]*\)".*$/\1/p' "$1" | head -n 1
}

# This machine's Debian release ("bookworm", "trixie"; Raspberry Pi OS names
# its releases alike). ADS1256_OS_RELEASE_FILE reads another file in place of
# /etc/os-release, so that the other release's path can be tested anywhere.
this_release() {
  (. "${ADS1256_OS_RELEASE_FILE:-/etc/os-release}" && echo "${VERSION_CODENAME:-unknown}")
}
RELEASE=$(this_release)

suite() { # preset label
  local preset=$1 junit
  junit="$(preset_dir "$preset")/ctest-junit.xml"
  say "tests [$RELEASE]: $2 (preset $preset)"
  rm -f "$junit"
  # The whole output in build-logs/; on the console the test step's, or the
  # end of a configure or build that failed.
  local log="$ROOT/build-logs/$preset.log" status=0 t0=$SECONDS
  mkdir -p "$ROOT/build-logs"
  cmake --workflow --preset "$preset" >"$log" 2>&1 || status=$?
  say "suite $preset [$RELEASE]: $((SECONDS - t0)) s"
  if grep -q '^Test project ' "$log"; then
    sed -n '/^Test project /,$p' "$log"
  else
    tail -n 60 "$log"
  fi
  if [ ! -s "$junit" ]; then
    # Configure or build failed: no test ran. One failure for the suite.
    echo "suite $preset: no test results, the workflow ended with status $status before its tests (${log#"$ROOT"/})" >&2
    TESTS_FAILED=$((TESTS_FAILED + 1))
    FAILED_SUITES+=("$preset")
    return 0
  fi
  local tests failures skipped disabled
  tests=$(junit_attr "$junit" tests) failures=$(junit_attr "$junit" failures)
  skipped=$(junit_attr "$junit" skipped) disabled=$(junit_attr "$junit" disabled)
  skipped=$(( ${skipped:-0} + ${disabled:-0} ))
  TESTS_PASSED=$((TESTS_PASSED + ${tests:-0} - ${failures:-0} - skipped))
  TESTS_FAILED=$((TESTS_FAILED + ${failures:-0}))
  TESTS_SKIPPED=$((TESTS_SKIPPED + skipped))
  if [ "$status" -ne 0 ] || [ "${failures:-0}" -ne 0 ]; then
    # A workflow that fails with every test passed still fails the run.
    [ "${failures:-0}" -ne 0 ] || TESTS_FAILED=$((TESTS_FAILED + 1))
    FAILED_SUITES+=("$preset")
  fi
}

# The closing lines, whatever happened: the releases tested, then the counts
# (the very last line, which CI reads); the status says whether all passed.
RELEASES_TESTED="$RELEASE (this machine)"
closing() { # t0
  if [ ${#FAILED_SUITES[@]} -eq 0 ]; then
    say "all suites passed in $((SECONDS - $1)) s"
  else
    say "failed suites: ${FAILED_SUITES[*]} ($((SECONDS - $1)) s)"
  fi
  echo "releases: $RELEASES_TESTED"
  echo "tests: $TESTS_PASSED passed, $TESTS_FAILED failed, $TESTS_SKIPPED skipped"
  [ ${#FAILED_SUITES[@]} -eq 0 ]
}

# The whole road of a measurement without a board: the converter (simulated,
# in virtual time so that the ~4000 s of recording take well under a second),
# the operator's calibration dialogue, the recording into MyFile2.csv, and a
# picture of the log.
DEMO_INPUTS="AIN0=sine:0:0.05:0.001,AIN2=0.03"

cmd_demo() {
  need_packages "${BASE_PACKAGES[@]}" python3 python3-numpy python3-matplotlib
  local t0=$SECONDS
  say "building the programs for the simulated board"
  workflow sim-programs

  # A fresh directory of its own: the logger appends to MyFile2.csv in its
  # working directory, and a log left by an earlier demo would show up in the
  # picture as a second run.
  local dir="$ROOT/build/demo"
  mkdir -p "$dir"
  rm -f "$dir/MyFile2.csv" "$dir/MyFile2.png" "$dir/ad_logger.out"

  say "ad_logger on the simulated board, virtual time"
  printf '    pair 0 (AIN0-AIN1): a sine of 50 mV amplitude, one period in 1000 s\n'
  printf '    pair 1 (AIN2-AIN3): a steady 30 mV\n'
  printf '    the operator types "2" Enter (two pairs), then "n" Enter at the first\n'
  printf '    "Continue calibration" prompt, which ends calibration\n'
  # The continue prompt reads twice: the first read takes the line end left
  # over from "2", the second the answer.
  local status=0
  (cd "$dir" && printf '2\nn\n' |
     ADS1256_SIM_TIME=virtual ADS1256_SIM_INPUTS="$DEMO_INPUTS" \
     "$ROOT/build/ad_logger" >ad_logger.out) || status=$?
  if [ "$status" -ne 0 ]; then
    echo "ad_logger ended with status $status; the end of its output:" >&2
    tail -c 2000 "$dir/ad_logger.out" | tr -d '\r' | sed 's/\x1b\[1A//g' | tail -n 20 >&2
    exit 1
  fi

  # About 200,000 live-display lines went to the file; the console gets the
  # dialogue and the reports. A live line is "<pair> <mV> mV <count>", after
  # the cursor-up sequence of the line before it.
  say "what ad_logger said (live display in ${dir#"$ROOT"/}/ad_logger.out)"
  tr -d '\r' <"$dir/ad_logger.out" | sed 's/\x1b\[1A//g' | awk '
    /^ ?[0-3] -?[0-9]+\.[0-9]+ mV / {
      live++
      # One example each of the calibration line and the recording line
      # (which starts with a space).
      kind = substr($0, 1, 1) == " " ? "recording" : "calibration"
      if (!(kind in shown)) { shown[kind] = 1; print "    " $0 "  <- first " kind " reading" }
      next
    }
    NF > 0 { print "    " $0 }
    END { printf "    [%d live-display lines]\n", live }'

  local rows blocks
  rows=$(grep -vc '^,,' "$dir/MyFile2.csv" || true)
  blocks=$(grep -c '^,,' "$dir/MyFile2.csv" || true)
  say "log: ${dir#"$ROOT"/}/MyFile2.csv, $rows rows in $blocks blocks"
  say "drawing it"
  local png
  png=$(MPLBACKEND=Agg "$ROOT/tools/plot_log" "$dir/MyFile2.csv" -o "$dir/MyFile2.png" \
        --title "ad_logger on the simulated board: pair 0 a sine, pair 1 30 mV")
  say "picture: $png"
  say "demo done in $((SECONDS - t0)) s"
}

# ad_scan live: on a Pi the real board (root for /dev/mem), elsewhere the
# simulated one in real time with its bench inputs.
cmd_scan() {
  need_packages "${BASE_PACKAGES[@]}"
  if [ "$(board)" = hardware ]; then
    workflow hardware-programs
    say "ad_scan on the real board (Ctrl-C to stop)"
    exec sudo "$(preset_dir hardware)/ad_scan"
  fi
  if [ "$(board)" = kernel ]; then
    workflow kernel-programs
    say "ad_scan on the kernel board (Ctrl-C to stop; needs the spi and gpio groups)"
    exec "$(preset_dir kernel)/ad_scan"
  fi
  workflow sim-programs
  say "ad_scan on the simulated board, real time (Ctrl-C to stop)"
  ADS1256_SIM_TIME=real exec "$(preset_dir sim)/ad_scan"
}

# --- The Pi's own architectures, cross-built and tested under qemu-user -----
# armhf = 32-bit Raspberry Pi OS, arm64 = 64-bit. Each gets a simulated-board
# build (the whole suite, under the emulator) and a real-board build (its
# programs, the Debian package and the package test).
need_arch() { # arch: the cross toolchain, qemu-user and the multiarch libraries
  local arch=$1
  if [ "$arch" = "$(dpkg --print-architecture)" ]; then
    # The machine's own architecture (arm64 on a 64-bit Pi): its own
    # compiler has the target's prefixed names already, and there is no
    # cross toolchain or foreign architecture of it to add.
    need_packages cmake make qemu-user g++ libbcm2835-dev libgpiod-dev libgtest-dev libgmock-dev libbenchmark-dev
    return 0
  fi
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    say "adding the $arch architecture to dpkg"
    as_root dpkg --add-architecture "$arch"
    as_root "${APT[@]}" update -qq
  fi
  need_packages cmake make qemu-user "crossbuild-essential-$arch" \
    "libgpiod-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch" "libbenchmark-dev:$arch"
  bcm2835_for "$arch"
}

# The bcm2835 library of a foreign architecture, unpacked from its Debian
# package into build-deps/<arch>, where the cross presets look first
# (cmake/toolchain-cross-debian.cmake): Debian 13's libbcm2835-dev is not
# Multi-Arch: same, so installing it for armhf would remove the machine's
# own. Unpacked anew when the archive has another version.
bcm2835_for() { # arch
  local arch=$1 dir="$ROOT/build-deps/$1" version tmp
  version=$(apt-cache show --no-all-versions "libbcm2835-dev:$arch" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
  if [ -z "$version" ]; then
    as_root "${APT[@]}" update -qq
    version=$(apt-cache show --no-all-versions "libbcm2835-dev:$arch" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
  fi
  if [ -z "$version" ]; then
    echo "libbcm2835-dev:$arch is not in apt's package lists" >&2
    exit 1
  fi
  if [ -f "$dir/usr/include/bcm2835.h" ] && [ "$(cat "$dir/.version" 2>/dev/null)" = "$version" ]; then
    return 0
  fi
  say "unpacking libbcm2835-dev $version ($arch) into ${dir#"$ROOT"/}"
  tmp=$(mktemp -d)
  # As root, apt would hand the download to its own user, which cannot
  # write the caller's directory; the file is checked against the signed
  # package lists either way.
  if ! (cd "$tmp" && apt-get -o APT::Sandbox::User="$(id -un)" download -qq "libbcm2835-dev:$arch=$version"); then
    rm -rf "$tmp"
    echo "apt-get download libbcm2835-dev:$arch=$version failed" >&2
    exit 1
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  dpkg-deb -x "$tmp"/libbcm2835-dev_*.deb "$dir"
  echo "$version" >"$dir/.version"
  rm -rf "$tmp"
}

# The clients of the emulated kernel devices for a foreign architecture:
# Debian's gpiod tools, python3 with python3-libgpiod and python3-spidev,
# and the C++ runtime of the devices' preload library, of this release,
# unpacked with their dependencies into build-deps/<arch>-clients, which
# the cross kernel presets name (ADS1256_CLIENT_ROOT): their tests run
# these under qemu with the directory as its root of the target's
# libraries. Debian's gpiod and python3 are not Multi-Arch: same, so they
# cannot be installed beside the machine's own. mmdebstrap's extract
# variant unpacks the packages without running their maintainer scripts:
# no code of the target runs, so no binfmt_misc is needed. Unpacked anew
# when the archive has other versions of them; if it cannot be made, the
# client cases skip, and this run counts one failure.
CLIENT_PACKAGES=(gpiod python3 python3-libgpiod python3-spidev libstdc++6)
client_root_for() { # arch
  local arch=$1 dir="$ROOT/build-deps/$1-clients" stamp log
  # One look-up for all: apt-cache takes seconds for each.
  stamp="release=$RELEASE $(apt-cache show --no-all-versions "${CLIENT_PACKAGES[@]/%/:$arch}" 2>/dev/null |
    sed -n 's/^Package: //p;s/^Version: //p' | paste -d= - - | tr '\n' ' ')"
  if [ -x "$dir/usr/bin/gpiodetect" ] && [ "$(cat "$dir/.version" 2>/dev/null)" = "$stamp" ]; then
    return 0
  fi
  need_packages mmdebstrap
  say "unpacking the $arch clients of the emulated kernel devices (${CLIENT_PACKAGES[*]}) into ${dir#"$ROOT"/}"
  mkdir -p "$ROOT/build-logs"
  log="$ROOT/build-logs/clients-$arch.log"
  local mirror=()
  [ -z "${ADS1256_ROOT_MIRROR:-}" ] || mirror=("$ADS1256_ROOT_MIRROR")
  as_root rm -rf "$dir.new"
  if ! as_root mmdebstrap --mode=root --variant=extract --architectures="$arch" \
        --include="$(IFS=,; echo "${CLIENT_PACKAGES[*]}")" "$RELEASE" "$dir.new" "${mirror[@]}" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    as_root rm -rf "$dir.new"
    echo "mmdebstrap could not unpack the $arch clients (${log#"$ROOT"/}): their cases skip" >&2
    TESTS_FAILED=$((TESTS_FAILED + 1))
    FAILED_SUITES+=("$arch-clients")
    return 0
  fi
  # The device nodes mmdebstrap makes are not wanted: the clients use the
  # machine's /dev, and the emulated devices stand in front of it.
  as_root rm -rf "$dir.new/dev"
  echo "$stamp" | as_root tee "$dir.new/.version" >/dev/null
  as_root rm -rf "$dir"
  as_root mv "$dir.new" "$dir"
}

arm_suites() { # arch
  need_arch "$1"
  client_root_for "$1"
  # The real-board programs first: the simulated board's suite runs them
  # on the emulated Pi.
  suite "$1-hardware" "$1, real board and its package, under qemu"
  suite "$1-kernel" "$1, kernel board and its package, emulated devices, under qemu"
  suite "$1" "$1, simulated board and the emulated Pi, under qemu"
}

# --- The other Debian release, in a root of its own ------------------------
# The programs are built and tested on both supported releases, Debian 12
# (bookworm) and 13 (trixie), which Raspberry Pi OS follows: this machine's,
# and the other in a root of Debian's own packages that mmdebstrap makes
# from the Debian archive. The root is kept in a cache outside the clone,
# ADS1256_ROOTS_DIR/<release> (default /var/cache/ads1256/roots), and used
# again while it is current: made less than ADS1256_ROOT_MAX_AGE_DAYS days
# ago (default 7) for this machine's architectures, with the package list
# this script asks for now. Otherwise it is made anew. The suites run on a
# copy of this tree inside it (the presets build inside the source tree),
# whose build directories stay there for the next run. One run at a time
# uses a root: a second run on the machine waits for the first (flock on
# ADS1256_ROOTS_DIR/<release>.lock).
ROOTS_DIR=${ADS1256_ROOTS_DIR:-/var/cache/ads1256/roots}
ROOT_MAX_AGE_DAYS=${ADS1256_ROOT_MAX_AGE_DAYS:-7}
ROOT_COPY=/src/ads1256

# The release to test besides this machine's; "skip" if the user asked for
# none (ADS1256_OTHER_RELEASE=skip). Fails on a release it does not know.
other_release() {
  case ${ADS1256_OTHER_RELEASE:-} in
    skip|bookworm|trixie) echo "$ADS1256_OTHER_RELEASE"; return 0 ;;
    "") ;;
    *) echo "ADS1256_OTHER_RELEASE=$ADS1256_OTHER_RELEASE: expected bookworm, trixie or skip" >&2; return 1 ;;
  esac
  case $RELEASE in
    bookworm) echo trixie ;;
    trixie) echo bookworm ;;
    *) echo "this machine runs \"$RELEASE\", neither bookworm nor trixie: set ADS1256_OTHER_RELEASE" \
            "to bookworm or trixie (the release to test in a root), or to skip" >&2
       return 1 ;;
  esac
}

# The foreign architecture the root needs: arm64, for the Pi 5's kernel
# board, unless the machine is arm64 itself.
root_foreign_arch() { [ "$(dpkg --print-architecture)" = arm64 ] || echo arm64; }

# What the root holds: what this script installs for the suites it runs there.
root_packages() {
  local a p
  a=$(root_foreign_arch)
  p=("${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}" qemu-user mmdebstrap)
  [ -z "$a" ] || p+=("crossbuild-essential-$a" "libgpiod-dev:$a" "libgtest-dev:$a" "libgmock-dev:$a"
                     "libbenchmark-dev:$a")
  echo "${p[*]}"
}

# The root's stamp: what it was made for. A root whose stamp differs, or is
# older than the age limit, is not current.
root_stamp() { # release
  printf 'release=%s\narchitectures=%s\npackages=%s\n' "$1" \
    "$(dpkg --print-architecture)${2:+,$2}" "$(root_packages)"
}
root_is_current() { # dir release
  [ -f "$1/etc/ads1256-root" ] &&
    [ "$(cat "$1/etc/ads1256-root")" = "$(root_stamp "$2" "$(root_foreign_arch)")" ] &&
    [ -n "$(find "$1/etc/ads1256-root" -mtime -"$ROOT_MAX_AGE_DAYS")" ]
}

# Makes the root with mmdebstrap as root (the chroot's files belong to root),
# beside the old one, which it replaces only once complete. apt's questions
# are answered by their defaults: nobody is at a terminal in CI.
make_root() { # dir release
  local dir=$1 release=$2 foreign new log
  foreign=$(root_foreign_arch)
  new="$dir.new"
  log="$ROOT/build-logs/root-$release.log"
  mkdir -p "$ROOT/build-logs"
  need_packages mmdebstrap
  say "making the $release root in $dir with mmdebstrap (some minutes; kept for later runs)"
  as_root rm -rf "$new"
  as_root mkdir -p "$(dirname "$dir")"
  local mirror=()
  [ -z "${ADS1256_ROOT_MIRROR:-}" ] || mirror=("$ADS1256_ROOT_MIRROR")
  # The package lists stay: the suites there fetch the target's bcm2835
  # library with apt-get download, and the package test asks apt.
  if ! as_root env DEBIAN_FRONTEND=noninteractive mmdebstrap --mode=root --variant=apt \
        --architectures="$(dpkg --print-architecture)${foreign:+,$foreign}" \
        --include="$(root_packages | tr ' ' ,)" --skip=cleanup/apt/lists \
        "$release" "$new" "${mirror[@]}" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    as_root rm -rf "$new"
    echo "mmdebstrap could not make the $release root (whole output in ${log#"$ROOT"/})" >&2
    return 1
  fi
  root_stamp "$release" "$foreign" | as_root tee "$new/etc/ads1256-root" >/dev/null
  as_root rm -rf "$dir"
  as_root mv "$new" "$dir"
}

# This tree, copied into the root at $ROOT_COPY: everything but the build
# directories, whose builds in the root are kept (and only brought up to
# date by the next run). Every file gets the time of the copy (tar -m): the
# builds in the root may be newer than this tree's own times, and make goes
# by the times (with the tree's times kept, a changed source older than the
# root's old object of it would not be rebuilt).
copy_tree_into() { # dir
  local dest="$1$ROOT_COPY"
  as_root mkdir -p "$dest"
  as_root find "$dest" -mindepth 1 -maxdepth 1 ! -name build ! -name 'build-*' -exec rm -rf {} +
  tar -C "$ROOT" --exclude=./.git --exclude=./build --exclude='./build-*' -cf - . | as_root tar -C "$dest" -xmf -
}

# A command in the root, in mount and process namespaces of its own: /dev
# (read-only: nodes can be opened, none made), /proc and /sys (read-only)
# are mounted for it and go away with the namespace when the command ends,
# however it ends. A clean environment, but for the job counts and CI.
in_root() { # dir command...
  local dir=$1
  shift
  as_root unshare --mount --pid --fork --propagation private /bin/sh -euc '
    r=$1; shift
    # The root a mount point of its own, as "/" is on a machine: the
    # emulators make "/" private in a namespace of their own.
    mount --bind "$r" "$r"
    mount --rbind /dev "$r/dev"; mount -o remount,bind,ro "$r/dev"
    mount -t proc proc "$r/proc"
    mount --rbind /sys "$r/sys"; mount -o remount,bind,ro "$r/sys"
    exec chroot "$r" "$@"' sh "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 CI="${CI:-}" CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" CTEST_PARALLEL_LEVEL="$JOBS" "$@"
}

# The other release's suites in its root; their counts join this run's.
other_release_suites() {
  local release dir
  if ! release=$(other_release); then
    TESTS_FAILED=$((TESTS_FAILED + 1))
    FAILED_SUITES+=("other-release")
    return 0
  fi
  if [ "$release" = skip ]; then
    say "the other release is not tested (ADS1256_OTHER_RELEASE=skip)"
    RELEASES_TESTED+=", no other (ADS1256_OTHER_RELEASE=skip)"
    return 0
  fi
  dir="$ROOTS_DIR/$release"
  # The root, the tree copied into it and its builds are this run's alone
  # until it is done; the lock goes with the descriptor, however this ends.
  # A lock only read suffices for flock, and needs no write access to it.
  local lock="$ROOTS_DIR/$release.lock" lock_fd
  as_root mkdir -p "$ROOTS_DIR"
  [ -e "$lock" ] || as_root touch "$lock"
  exec {lock_fd}<"$lock"
  if ! flock -n "$lock_fd"; then
    say "waiting for the other run that uses the $release root ($lock)"
    flock "$lock_fd"
  fi
  other_release_in_root "$release" "$dir"
  exec {lock_fd}<&-
}

other_release_in_root() { # release dir
  local release=$1 dir=$2 summary
  if root_is_current "$dir" "$release"; then
    say "the $release root in $dir is current: using it"
  elif ! make_root "$dir" "$release"; then
    echo "cannot make the $release root, so $release is not tested: this machine needs mmdebstrap," \
         "root (or sudo) and the Debian archive; ADS1256_OTHER_RELEASE=skip tests this release only" >&2
    TESTS_FAILED=$((TESTS_FAILED + 1))
    FAILED_SUITES+=("$release")
    return 0
  fi
  say "copying this tree into the $release root ($ROOT_COPY)"
  if ! copy_tree_into "$dir"; then
    echo "cannot copy this tree into $dir$ROOT_COPY: $release is not tested" >&2
    TESTS_FAILED=$((TESTS_FAILED + 1))
    FAILED_SUITES+=("$release")
    return 0
  fi
  summary="$dir$ROOT_COPY/build-logs/summary"
  as_root rm -f "$summary"
  in_root "$dir" "$ROOT_COPY/run.sh" test-release || true
  if [ ! -s "$summary" ]; then
    echo "the $release suites left no counts (${summary})" >&2
    TESTS_FAILED=$((TESTS_FAILED + 1))
    FAILED_SUITES+=("$release")
  else
    local passed failed skipped suites s
    read -r passed failed skipped suites <"$summary"
    TESTS_PASSED=$((TESTS_PASSED + passed))
    TESTS_FAILED=$((TESTS_FAILED + failed))
    TESTS_SKIPPED=$((TESTS_SKIPPED + skipped))
    for s in $suites; do FAILED_SUITES+=("$release:$s"); done
  fi
  RELEASES_TESTED+=", $release (root $dir)"
}

# The suites every release must pass, whatever else runs: the native
# simulated, real and kernel boards with their packages and lintian, and
# the arm64 kernel board (a Pi 5).
release_suites() {
  suite hardware "real board and its package"
  suite kernel "kernel board and its package, emulated kernel devices"
  suite sim "simulated board and the real-board programs on the emulated Pi"
  need_arch arm64
  client_root_for arm64
  suite arm64-kernel "arm64, kernel board and its package, emulated devices, under qemu"
}

# The whole suite, on every board, whatever machine this is: on a Pi the
# real-board suite skips what would touch the board. Then the other release.
cmd_test() {
  need_packages "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  local t0=$SECONDS
  # The real-board build first: the simulated board's suites (sim, asan) run
  # its programs on the emulated Pi.
  suite hardware "real board and its package"
  suite kernel "kernel board and its package, emulated kernel devices"
  suite sim "simulated board and the real-board programs on the emulated Pi"
  suite asan "simulated board, AddressSanitizer + UBSan"
  # Raspberry Pi OS comes in 32 and 64 bits: those suites too, under qemu.
  arm_suites armhf
  arm_suites arm64
  other_release_suites
  closing "$t0"
}

# The release's own suites; the counts also go to build-logs/summary, one
# line "passed failed skipped failed-suite...", for the run that started it.
cmd_test_release() {
  need_packages "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  local t0=$SECONDS status=0
  release_suites
  mkdir -p "$ROOT/build-logs"
  echo "$TESTS_PASSED $TESTS_FAILED $TESTS_SKIPPED ${FAILED_SUITES[*]}" >"$ROOT/build-logs/summary"
  closing "$t0" || status=$?
  return "$status"
}

cmd_test_arm() {
  need_packages "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  local t0=$SECONDS
  arm_suites armhf
  arm_suites arm64
  closing "$t0"
}

cmd_package() {
  need_packages "${BASE_PACKAGES[@]}"
  local preset debs=()
  for preset in package kernel-package armhf-package armhf-kernel-package arm64-package arm64-kernel-package; do
    case $preset in armhf-*|arm64-*) need_arch "${preset%%-*}" ;; esac
    say "building the package: $preset"
    workflow "$preset"
  done
  say "packages (install on the Pi with: sudo apt install ./<file>)"
  for preset in hardware kernel armhf-hardware armhf-kernel arm64-hardware arm64-kernel; do
    debs+=("$(preset_dir "$preset")"/*.deb)
  done
  ls -l "${debs[@]}"
}

# How long a block write keeps the logger from sampling: the block formatted
# and appended against the same bytes appended preformatted (the file
# system's floor), medians of interleaved repetitions. Not part of the test
# suite: a timing depends on the machine and its load.
cmd_bench() {
  need_packages "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  say "building"
  workflow bench
  say "bench_block_write (about a minute)"
  "$ROOT/build/bench_block_write" --benchmark_out="$ROOT/build/bench_block_write.json" \
    --benchmark_out_format=json
  say "every repetition: build/bench_block_write.json"
  say "plot_log on a long ad_logger_3col log (about a minute)"
  "$ROOT/bench/bench_plot_log" --logger "$ROOT/build/ad_logger_3col" --dir "$ROOT/build/bench_plot_log"
  say "ad_record at the converter's limits, simulated board and emulated kernel devices (seconds)"
  workflow bench-kernel
  "$ROOT/bench/bench_record" --standin "$ROOT/build" --kernel "$(preset_dir kernel)" \
    --json "$ROOT/build/bench_record.json"
}

cmd_help() { # the comment block at the top of this file
  sed -n '2,/^[^#]/{/^# SPDX-/d;/^#/s/^# \{0,1\}//p}' "$0"
}

case "${1:-help}" in
  demo) cmd_demo ;;
  scan) cmd_scan ;;
  test) cmd_test ;;
  test-release) cmd_test_release ;;
  test-arm) cmd_test_arm ;;
  package) cmd_package ;;
  bench) cmd_bench ;;
  help|-h|--help) cmd_help ;;
  *) echo "unknown command: $1" >&2; cmd_help >&2; exit 2 ;;
esac
