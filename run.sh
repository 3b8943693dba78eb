#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One entry point for a newcomer on a fresh Debian machine (or a Pi).
#
#   ./run.sh demo      set up, build, log a moving signal on the simulated board, draw it
#   ./run.sh scan      set up, build, and show ad_scan live (Ctrl-C to stop)
#   ./run.sh test      set up, build every board, run the whole suite: native,
#                      AddressSanitizer, and the Pi's armhf and arm64 under qemu;
#                      the real-board programs run on the emulated Pi in each,
#                      the kernel board's on emulated kernel devices
#   ./run.sh test-arm  only the armhf and arm64 suites, cross-built, under qemu
#   ./run.sh package   Debian packages of the real-board and kernel-board
#                      programs, armhf and arm64
#   ./run.sh bench     set up, build, time a block end against the bare write and
#                      a sweep's rows against snprintf, and plot_log on a long
#                      log against a bare Python pass
#   ./run.sh help      this list
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
JOBS=$(nproc 2>/dev/null || echo 2)

# The board a plain build is for: the real one on a Raspberry Pi (the
# kernel board on a Pi 5, which the bcm2835 library cannot reach), the
# simulated one everywhere else. build/ is always the default board; the
# other boards build beside it.
if [ -r /proc/device-tree/model ] && grep -qa "Raspberry Pi 5" /proc/device-tree/model; then
  DEFAULT_BOARD=kernel
elif [ -r /proc/device-tree/model ] && grep -qa "Raspberry Pi" /proc/device-tree/model; then
  DEFAULT_BOARD=hardware
else
  DEFAULT_BOARD=sim
fi
SIM_BUILD=build; [ "$DEFAULT_BOARD" = sim ] || SIM_BUILD=build-sim
KERNEL_BUILD=build-kernel; [ "$DEFAULT_BOARD" = kernel ] && KERNEL_BUILD=build
HW_BUILD=build-hardware; [ "$DEFAULT_BOARD" = hardware ] && HW_BUILD=build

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

BASE_PACKAGES=(cmake make g++ libbcm2835-dev libgpiod-dev)
TEST_PACKAGES=(libgtest-dev libbenchmark-dev python3 python3-numpy python3-matplotlib tmux)

configure() { # dir board [extra cmake args...]
  local dir=$1 board=$2; shift 2
  cmake -S "$ROOT" -B "$ROOT/$dir" -DADS1256_BOARD="$board" "$@" >/dev/null
}
build() { cmake --build "$ROOT/$1" -j"$JOBS" -- --no-print-directory >/dev/null; }

# Runs one build directory's suite and adds its counts to the totals that
# cmd_test prints last.
TESTS_PASSED=0 TESTS_FAILED=0 TESTS_SKIPPED=0
run_ctest() { # dir label [jobs]
  say "tests: $2"
  local log
  log=$(mktemp)
  (cd "$ROOT/$1" && ctest --output-on-failure -j"${3:-$JOBS}" --timeout 900) 2>&1 | tee "$log"
  local total failed skipped
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  failed=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -n 1)
  skipped=$(grep -c '(Skipped)$' "$log" || true)
  rm -f "$log"
  TESTS_PASSED=$((TESTS_PASSED + ${total:-0} - ${failed:-0} - skipped))
  TESTS_FAILED=$((TESTS_FAILED + ${failed:-0}))
  TESTS_SKIPPED=$((TESTS_SKIPPED + skipped))
}

# The whole road of a measurement without a board: the converter (simulated,
# in virtual time so that the ~4000 s of recording take well under a second),
# the operator's calibration dialogue, the recording into MyFile2.csv, and a
# picture of the log.
DEMO_INPUTS="AIN0=sine:0:0.05:0.001,AIN2=0.03"

cmd_demo() {
  need_packages "${BASE_PACKAGES[@]}" python3 python3-numpy python3-matplotlib
  local t0=$SECONDS
  configure "$SIM_BUILD" sim -DADS1256_BUILD_TESTS=OFF
  say "building the programs for the simulated board"
  build "$SIM_BUILD"

  # A fresh directory of its own: the logger appends to MyFile2.csv in its
  # working directory, and a log left by an earlier demo would show up in the
  # picture as a second run.
  local dir="$ROOT/$SIM_BUILD/demo"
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
     "$ROOT/$SIM_BUILD/ad_logger" >ad_logger.out) || status=$?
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
  configure build "$DEFAULT_BOARD" -DADS1256_BUILD_TESTS=OFF
  build build
  if [ "$DEFAULT_BOARD" = hardware ]; then
    say "ad_scan on the real board (Ctrl-C to stop)"
    exec sudo "$ROOT/build/ad_scan"
  fi
  if [ "$DEFAULT_BOARD" = kernel ]; then
    say "ad_scan on the kernel board (Ctrl-C to stop; needs the spi and gpio groups)"
    exec "$ROOT/build/ad_scan"
  fi
  say "ad_scan on the simulated board, real time (Ctrl-C to stop)"
  ADS1256_SIM_TIME=real exec "$ROOT/build/ad_scan"
}

cmd_test() {
  need_packages "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  local t0=$SECONDS
  # The simulated board, the real board and the kernel board (the last on
  # emulated kernel devices), whichever of them build/ holds. The simulated
  # board's build also runs the real-board programs on the emulated Pi (its
  # pi_emulator), so it is told where they are built.
  configure "$SIM_BUILD" sim -DADS1256_BUILD_TESTS=ON -DADS1256_REAL_BOARD_DIR="$ROOT/$HW_BUILD"
  configure "$HW_BUILD" hardware -DADS1256_BUILD_TESTS=ON
  configure "$KERNEL_BUILD" kernel -DADS1256_BUILD_TESTS=ON
  configure build-asan sim -DADS1256_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DADS1256_REAL_BOARD_DIR="$ROOT/$HW_BUILD"
  say "building"
  build "$SIM_BUILD"
  build "$HW_BUILD"
  build "$KERNEL_BUILD"
  build build-asan
  run_ctest "$SIM_BUILD" "simulated board and the real-board programs on the emulated Pi"
  run_ctest "$HW_BUILD" "real board"
  run_ctest "$KERNEL_BUILD" "kernel board, emulated kernel devices"
  ASAN_OPTIONS=detect_leaks=0 run_ctest build-asan "simulated board, AddressSanitizer + UBSan"
  # Raspberry Pi OS comes in 32 and 64 bits: those suites too, under qemu.
  arm_suite armhf
  arm_suite arm64
  say "all suites passed in $((SECONDS - t0)) s"
  echo "tests: $TESTS_PASSED passed, $TESTS_FAILED failed, $TESTS_SKIPPED skipped"
}

# --- The Pi's own architectures, cross-built and tested under qemu-user -----
# armhf = 32-bit Raspberry Pi OS, arm64 = 64-bit. Each gets a simulated-board
# build (the whole suite, under the emulator) and a real-board build (its
# programs, the Debian package and the package test).
ARM_JOBS=$(( JOBS > 8 ? 8 : JOBS ))

need_arch() { # arch: the cross toolchain, qemu-user and the multiarch libraries
  local arch=$1 sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    say "adding the $arch architecture to dpkg"
    "${sudo[@]}" dpkg --add-architecture "$arch"
    "${sudo[@]}" apt-get update -qq
  fi
  need_packages cmake make qemu-user "crossbuild-essential-$arch" "libbcm2835-dev:$arch" \
    "libgpiod-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch" "libbenchmark-dev:$arch"
}

arm_build() { # arch board dir [extra cmake args...]
  configure "$3" "$2" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-$1.cmake" "${@:4}"
  cmake --build "$ROOT/$3" -j"$ARM_JOBS" -- --no-print-directory >/dev/null
}

arm_suite() { # arch
  local arch=$1 t0=$SECONDS
  need_arch "$arch"
  say "building for $arch"
  # The real-board programs first: the simulated board's suite runs them
  # on the emulated Pi.
  arm_build "$arch" hardware "build-$arch-hardware"
  arm_build "$arch" kernel "build-$arch-kernel"
  arm_build "$arch" sim "build-$arch" -DADS1256_REAL_BOARD_DIR="$ROOT/build-$arch-hardware"
  run_ctest "build-$arch" "$arch, simulated board and the emulated Pi, under qemu" "$ARM_JOBS"
  run_ctest "build-$arch-hardware" "$arch, real board and its package, under qemu" "$ARM_JOBS"
  run_ctest "build-$arch-kernel" "$arch, kernel board and its package, emulated devices, under qemu" "$ARM_JOBS"
  say "$arch suites passed in $((SECONDS - t0)) s"
}

cmd_test_arm() {
  arm_suite armhf
  arm_suite arm64
}

cmd_package() {
  local arch board
  for arch in armhf arm64; do
    need_arch "$arch"
    for board in hardware kernel; do
      say "building the $board-board programs for $arch"
      arm_build "$arch" "$board" "build-$arch-$board"
      (cd "$ROOT/build-$arch-$board" && cpack -G DEB >/dev/null)
    done
  done
  say "packages (install on the Pi with: sudo apt install ./<file>)"
  ls -l "$ROOT"/build-arm{hf,64}-{hardware,kernel}/*.deb
}

# How long a block write keeps the logger from sampling: the block formatted
# and appended against the same bytes appended preformatted (the file
# system's floor), medians of interleaved repetitions. Not part of the test
# suite: a timing depends on the machine and its load.
cmd_bench() {
  need_packages "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  configure "$SIM_BUILD" sim -DADS1256_BUILD_TESTS=ON
  say "building"
  build "$SIM_BUILD"
  cmake --build "$ROOT/$SIM_BUILD" -j"$JOBS" --target bench_block_write -- --no-print-directory >/dev/null
  say "bench_block_write (about a minute)"
  "$ROOT/$SIM_BUILD/bench_block_write" --benchmark_out="$ROOT/$SIM_BUILD/bench_block_write.json" \
    --benchmark_out_format=json
  say "every repetition: $SIM_BUILD/bench_block_write.json"
  say "plot_log on a long ad_logger_3col log (about a minute)"
  "$ROOT/bench/bench_plot_log" --logger "$ROOT/$SIM_BUILD/ad_logger_3col" --dir "$ROOT/$SIM_BUILD/bench_plot_log"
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
