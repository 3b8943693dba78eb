#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One entry point for a newcomer on a fresh Debian machine (or a Pi).
#
#   ./run.sh demo      set up, build, log a moving signal on the simulated board, draw it
#   ./run.sh scan      set up, build, and show ad_scan live (Ctrl-C to stop)
#   ./run.sh test      set up, build every board, run the whole suite: native,
#                      AddressSanitizer, and the Pi's armhf and arm64 under qemu;
#                      ends with the counts of every suite; the real-board
#                      programs also run on the emulated Pi, the kernel
#                      board's on emulated kernel devices
#   ./run.sh test-arm  only the armhf and arm64 suites, cross-built, under qemu
#   ./run.sh package   Debian packages of the real-board and kernel-board
#                      programs: this machine's architecture, armhf and arm64
#   ./run.sh bench     set up, build, time a block end against the bare write and
#                      a sweep's rows against snprintf, and plot_log on a long
#                      log against a bare Python pass
#   ./run.sh help      this list
#
# Every build is a preset of CMakePresets.json, run as its workflow
# (configure, build, test or package): `cmake --workflow --preset sim` does
# without this script what `./run.sh test` does after the hardware and
# kernel suites. This script installs what the presets need and runs them.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
# At most 8 jobs: the build shares the machine.
JOBS=$(nproc 2>/dev/null || echo 2)
[ "$JOBS" -le 8 ] || JOBS=8
export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS CTEST_PARALLEL_LEVEL=$JOBS

say() { printf '==> %s\n' "$*"; }

# Installs the Debian packages that are missing, and only those.
need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  # Through env: sudo clears the caller's environment, and a debconf question
  # asked behind the >/dev/null below would wait for an answer nobody sees.
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Every preset configures with the tests, so GoogleTest is part of the base.
BASE_PACKAGES=(cmake make g++ libbcm2835-dev libgpiod-dev libgtest-dev)
TEST_PACKAGES=(libbenchmark-dev python3 python3-numpy python3-matplotlib tmux lintian clang-format)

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

suite() { # preset label
  local preset=$1 junit
  junit="$(preset_dir "$preset")/ctest-junit.xml"
  say "tests: $2 (preset $preset)"
  rm -f "$junit"
  # The whole output in build-logs/; on the console the test step's, or the
  # end of a configure or build that failed.
  local log="$ROOT/build-logs/$preset.log" status=0
  mkdir -p "$ROOT/build-logs"
  cmake --workflow --preset "$preset" >"$log" 2>&1 || status=$?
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

# The closing line, whatever happened; the status says whether all passed.
closing() { # t0
  if [ ${#FAILED_SUITES[@]} -eq 0 ]; then
    say "all suites passed in $((SECONDS - $1)) s"
  else
    say "failed suites: ${FAILED_SUITES[*]} ($((SECONDS - $1)) s)"
  fi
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
  local arch=$1 sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  if [ "$arch" = "$(dpkg --print-architecture)" ]; then
    # The machine's own architecture (arm64 on a 64-bit Pi): its own
    # compiler has the target's prefixed names already, and there is no
    # cross toolchain or foreign architecture of it to add.
    need_packages cmake make qemu-user g++ libbcm2835-dev libgpiod-dev libgtest-dev libgmock-dev libbenchmark-dev
    return 0
  fi
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    say "adding the $arch architecture to dpkg"
    "${sudo[@]}" dpkg --add-architecture "$arch"
    "${sudo[@]}" apt-get update -qq
  fi
  need_packages cmake make qemu-user "crossbuild-essential-$arch" "libbcm2835-dev:$arch" \
    "libgpiod-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch" "libbenchmark-dev:$arch"
}

arm_suites() { # arch
  need_arch "$1"
  # The real-board programs first: the simulated board's suite runs them
  # on the emulated Pi.
  suite "$1-hardware" "$1, real board and its package, under qemu"
  suite "$1-kernel" "$1, kernel board and its package, emulated devices, under qemu"
  suite "$1" "$1, simulated board and the emulated Pi, under qemu"
}

# The whole suite, on every board, whatever machine this is: on a Pi the
# real-board suite skips what would touch the board.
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
  closing "$t0"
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
}

cmd_help() { # the comment block at the top of this file
  sed -n '2,/^[^#]/{/^# SPDX-/d;/^#/s/^# \{0,1\}//p}' "$0"
}

case "${1:-help}" in
  demo) cmd_demo ;;
  scan) cmd_scan ;;
  test) cmd_test ;;
  test-arm) cmd_test_arm ;;
  package) cmd_package ;;
  bench) cmd_bench ;;
  help|-h|--help) cmd_help ;;
  *) echo "unknown command: $1" >&2; cmd_help >&2; exit 2 ;;
esac
