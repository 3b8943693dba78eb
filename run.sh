#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One entry point for a newcomer on a fresh Debian machine (or a Pi).
#
#   ./run.sh demo      set up, build, log a moving signal on the simulated board, draw it
#   ./run.sh scan      set up, build, and show ad_scan live (Ctrl-C to stop)
#   ./run.sh test      set up, build every board, run the whole suite: native,
#                      AddressSanitizer, and the Pi's armhf and arm64 under qemu
#                      (each one build of every board); the real-board programs
#                      also run on the emulated Pi, the kernel board's on
#                      emulated kernel devices. Then the same
#                      on the other Debian release (bookworm on a trixie
#                      machine, trixie on a bookworm one), in a root of its own
#                      (tools/other-release; docs/releases.md: ADS1256_ROOTS_DIR,
#                      ADS1256_ROOT_MAX_AGE_DAYS, ADS1256_OTHER_RELEASE=skip).
#                      Ends with the releases tested and the counts of every
#                      suite
#   ./run.sh test-release  the suites each release must pass (the native
#                      build of every board with the packages, and the arm64
#                      kernel board of a Pi 5): what `test` runs in the other
#                      release's root
#   ./run.sh test-arm  only the armhf and arm64 suites, cross-built, under qemu
#   ./run.sh package   Debian packages of the real-board and kernel-board
#                      programs: this machine's architecture, armhf and arm64
#   ./run.sh bench     set up, build, time a block end against the bare write and
#                      a sweep's rows against snprintf, plot_log on a long
#                      log against a bare Python pass, and ad_record at the
#                      converter's limits (virtual time, strict model), and
#                      the emulated Pi's ad_scan sweeps per second (natively,
#                      and under qemu once test-arm has built armhf and arm64)
#   ./run.sh help      this list
#
# Every build is a preset of CMakePresets.json, one per architecture, run as
# its workflow (configure, build, test or package): `cmake --workflow
# --preset native` does without this script what `./run.sh test` does for
# this machine, every board. This script installs what the presets need and
# runs them.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
# At most 8 jobs: the build shares the machine.
JOBS=$(nproc 2>/dev/null || echo 2)
[ "$JOBS" -le 8 ] || JOBS=8
export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS CTEST_PARALLEL_LEVEL=$JOBS

# say, as_root, need_packages and this_release.
. "$ROOT/tools/run-common.sh"

# Every preset configures with the tests, so GoogleTest is part of the base;
# the packages take their dependencies from dpkg-shlibdeps (dpkg-dev).
BASE_PACKAGES=(cmake make g++ dpkg-dev libbcm2835-dev libgpiod-dev libgtest-dev libgmock-dev)
BASE_PACKAGES+=(libmosquitto-dev libssl-dev nlohmann-json3-dev) # ad_publish, ad_collect
# The tests' own: the kernel devices' clients are Debian's gpiod tools and
# Python bindings and gpiozero, the services are checked with systemd-analyze,
# the source package is built with debhelper.
TEST_PACKAGES=(libbenchmark-dev python3 python3-numpy python3-matplotlib tmux lintian clang-format debhelper
               gpiod python3-libgpiod python3-spidev python3-gpiozero systemd)
TEST_PACKAGES+=(mosquitto mosquitto-clients openssl python3-jsonschema) # the fleet tests' broker, certificates, schemas

# The board this machine has: "hardware" on a Raspberry Pi, "sim" elsewhere
# (cmake/board.cmake decides, for CMake and this script alike).
board() { cmake -P "$ROOT/cmake/board.cmake"; }

# Where a preset builds: build/ for this machine's, build-<preset>/ for
# every other (the binaryDir of CMakePresets.json); each board's programs in
# its folder there: the simulated board's at the top, build/kernel,
# build/hardware.
preset_dir() { if [ "$1" = native ]; then echo "$ROOT/build"; else echo "$ROOT/build-$1"; fi; }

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
# directory), summed by tools/junit-totals; a suite that fails goes on to the
# next, and the closing line counts them all. A suite that left no results,
# or failed with every test passed, counts one failure of its own.
JUNIT_FILES=() SUITE_FAILURES=0 FAILED_SUITES=()
# The other release's counts (tools/other-release).
OTHER_COUNTS=(0 0 0)
RELEASE=$(this_release)

suite() { # workflow label [configure preset, if not the workflow's name]
  local preset=$1 junit
  junit="$(preset_dir "${3:-$preset}")/ctest-junit.xml"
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
    # Configure or build failed: no test ran.
    echo "suite $preset: no test results, the workflow ended with status $status before its tests (${log#"$ROOT"/})" >&2
    SUITE_FAILURES=$((SUITE_FAILURES + 1))
    FAILED_SUITES+=("$preset")
    return 0
  fi
  JUNIT_FILES+=("$junit")
  if [ "$status" -ne 0 ]; then
    # Failed tests, or a workflow that failed with every test passed.
    [ "$(python3 "$ROOT/tools/junit-totals" "$junit" | cut -d' ' -f2)" -ne 0 ] ||
      SUITE_FAILURES=$((SUITE_FAILURES + 1))
    FAILED_SUITES+=("$preset")
  fi
}

# Every count of this run: "passed failed skipped".
totals() {
  local passed=0 failed=0 skipped=0
  [ ${#JUNIT_FILES[@]} -eq 0 ] || read -r passed failed skipped < <(python3 "$ROOT/tools/junit-totals" "${JUNIT_FILES[@]}")
  echo "$((passed + OTHER_COUNTS[0])) $((failed + SUITE_FAILURES + OTHER_COUNTS[1])) $((skipped + OTHER_COUNTS[2]))"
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
  local passed failed skipped
  read -r passed failed skipped < <(totals)
  echo "releases: $RELEASES_TESTED"
  echo "tests: $passed passed, $failed failed, $skipped skipped"
  [ ${#FAILED_SUITES[@]} -eq 0 ]
}

# The whole road of a measurement without a board: tools/demo.

cmd_demo() {
  need_packages "${BASE_PACKAGES[@]}" python3 python3-numpy python3-matplotlib
  local t0=$SECONDS
  say "building the programs"
  workflow programs
  "$ROOT/tools/demo" "$ROOT/build/ad_logger" build/demo
  say "demo done in $((SECONDS - t0)) s"
}

# ad_scan live: on a Pi the real board (root for /dev/mem), elsewhere the
# simulated one in real time with its bench inputs.
cmd_scan() {
  need_packages "${BASE_PACKAGES[@]}"
  workflow programs
  if [ "$(board)" = hardware ]; then
    say "ad_scan on the real board (Ctrl-C to stop)"
    exec sudo "$(preset_dir native)/hardware/ad_scan"
  fi
  if [ "$(board)" = kernel ]; then
    say "ad_scan on the kernel board (Ctrl-C to stop; needs the spi and gpio groups)"
    exec "$(preset_dir native)/kernel/ad_scan"
  fi
  say "ad_scan on the simulated board, real time (Ctrl-C to stop)"
  ADS1256_SIM_TIME=real exec "$(preset_dir native)/ad_scan"
}

# --- The Pi's own architectures, cross-built and tested under qemu-user -----
# armhf = 32-bit Raspberry Pi OS, arm64 = 64-bit. Each gets a build of every
# board: the whole suite under the emulator, the packages and their tests.
need_arch() { # arch: the cross toolchain, qemu-user and the multiarch libraries
  local arch=$1
  if [ "$arch" = "$(dpkg --print-architecture)" ]; then
    # The machine's own architecture (arm64 on a 64-bit Pi): its own
    # compiler has the target's prefixed names already, and there is no
    # cross toolchain or foreign architecture of it to add.
    need_packages cmake make qemu-user g++ libbcm2835-dev libgpiod-dev libgtest-dev libgmock-dev libbenchmark-dev \
      libmosquitto-dev libssl-dev nlohmann-json3-dev
    return 0
  fi
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    say "adding the $arch architecture to dpkg"
    as_root dpkg --add-architecture "$arch"
    as_root "${APT[@]}" update -qq
  fi
  # shellcheck disable=SC2046 # one word a package
  need_packages cmake make qemu-user $(cross_packages "$arch")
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
    SUITE_FAILURES=$((SUITE_FAILURES + 1))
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
  suite "$1" "$1, every board, the emulations and the packages, under qemu"
}

# --- The other Debian release, in a root of its own ------------------------
# tools/other-release makes the root (or finds it current), runs the
# release's suites there (test-release) and leaves their counts.
other_release_suites() {
  local result tested counts
  result=$(mktemp)
  "$ROOT/tools/other-release" "$result" "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}" qemu-user mmdebstrap || true
  { read -r tested; read -r -a counts; } <"$result" || true
  rm -f "$result"
  if [ ${#counts[@]} -lt 3 ]; then
    echo "tools/other-release left no counts" >&2
    counts=(0 1 0 other-release)
  fi
  [ -z "$tested" ] || RELEASES_TESTED+=", $tested"
  OTHER_COUNTS=("${counts[@]:0:3}")
  FAILED_SUITES+=("${counts[@]:3}")
}

# The suites every release must pass, whatever else runs: the native build
# of every board with the packages and lintian, and the arm64 kernel board
# (a Pi 5: the arm64 build, its kernel board's tests).
release_suites() {
  suite native "every board, the emulations and the packages"
  need_arch arm64
  client_root_for arm64
  suite arm64-kernel "arm64, kernel board and its package, emulated devices, under qemu" arm64
}

# The whole suite, on every board, whatever machine this is: on a Pi the
# real-board suite skips what would touch the board. Then the other release.
cmd_test() {
  need_packages "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  local t0=$SECONDS
  suite native "every board, the emulations and the packages"
  suite asan "simulated board and the emulations, AddressSanitizer + UBSan"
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
  echo "$(totals) ${FAILED_SUITES[*]}" >"$ROOT/build-logs/summary"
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
  for preset in package armhf-package arm64-package; do
    case $preset in armhf-*|arm64-*) need_arch "${preset%%-*}" ;; esac
    say "building the packages: $preset"
    workflow "$preset"
  done
  say "packages (install on the Pi with: sudo apt install ./<file>)"
  for preset in native armhf arm64; do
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
  "$ROOT/bench/bench_record" --standin "$ROOT/build" --kernel "$ROOT/build/kernel" \
    --json "$ROOT/build/bench_record.json"
  say "ad_publish and ad_collect through mosquitto on loopback: one Pi at 30,000 SPS, a fleet of 50 (minutes)"
  "$ROOT/bench/bench_fleet" --build "$ROOT/build" --json "$ROOT/build/bench_fleet.json"
  say "the emulated Pi: ad_scan's sweeps per second, natively (seconds)"
  "$ROOT/bench/bench_emulated_pi.sh" "$ROOT/build" "$ROOT/build/hardware"
  local arch qemu
  for arch in armhf arm64; do
    # Under qemu where ./run.sh test-arm has built the emulator and the programs.
    [ -x "$(preset_dir "$arch")/pi_emulator" ] && [ -x "$(preset_dir "$arch")/hardware/ad_scan" ] || continue
    case $arch in
      armhf) qemu="qemu-arm -L /usr/arm-linux-gnueabihf" ;;
      arm64) qemu="qemu-aarch64 -L /usr/aarch64-linux-gnu" ;;
    esac
    [ "$arch" = "$(dpkg --print-architecture)" ] && qemu=""
    say "the emulated Pi on $arch${qemu:+, under qemu} (seconds)"
    "$ROOT/bench/bench_emulated_pi.sh" "$(preset_dir "$arch")" "$(preset_dir "$arch")/hardware" 5 "$qemu"
  done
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
