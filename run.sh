#!/usr/bin/env bash
# One entry point for a newcomer on a fresh Debian machine (or a Pi).
#
#   ./run.sh demo    set up, build, and show the converter on the simulated board
#   ./run.sh test    set up, build both boards, run the whole suite
#
# Everything else is listed by ./run.sh help.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
JOBS=$(nproc 2>/dev/null || echo 2)

# The board a plain build is for: the real one on a Raspberry Pi, the
# simulated one everywhere else. build/ is always the default board; the
# other board builds beside it.
if [ -r /proc/device-tree/model ] && grep -qa "Raspberry Pi" /proc/device-tree/model; then
  DEFAULT_BOARD=hardware; OTHER_BOARD=sim
else
  DEFAULT_BOARD=sim; OTHER_BOARD=hardware
fi
SIM_BUILD=build; [ "$DEFAULT_BOARD" = sim ] || SIM_BUILD=build-sim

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
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

BASE_PACKAGES=(cmake make g++ libbcm2835-dev)
TEST_PACKAGES=(libgtest-dev libbenchmark-dev python3 python3-matplotlib tmux)

configure() { # dir board [extra cmake args...]
  local dir=$1 board=$2; shift 2
  cmake -S "$ROOT" -B "$ROOT/$dir" -DADS1256_BOARD="$board" "$@" >/dev/null
}
build() { cmake --build "$ROOT/$1" -j"$JOBS" -- --no-print-directory >/dev/null; }

run_ctest() { # dir label
  say "tests: $2"
  (cd "$ROOT/$1" && ctest --output-on-failure -j"$JOBS" --timeout 900)
}

cmd_demo() {
  need_packages "${BASE_PACKAGES[@]}"
  configure build "$DEFAULT_BOARD" -DADS1256_BUILD_TESTS=OFF
  build build
  if [ "$DEFAULT_BOARD" = hardware ]; then
    say "ad_scan on the real board (Ctrl-C to stop)"
    exec sudo "$ROOT/build/ad_scan"
  fi
  say "ad_scan on the simulated board, real time (Ctrl-C to stop)"
  ADS1256_SIM_TIME=real exec "$ROOT/build/ad_scan"
}

cmd_test() {
  need_packages "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  local t0=$SECONDS
  configure "$SIM_BUILD" sim
  configure "build-$OTHER_BOARD" "$OTHER_BOARD"
  [ "$DEFAULT_BOARD" = sim ] && OTHER_DIR=build-hardware || OTHER_DIR=build
  configure build-asan sim -DADS1256_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
  say "building"
  build "$SIM_BUILD"
  build "$OTHER_DIR"
  build build-asan
  run_ctest "$SIM_BUILD" "simulated board"
  run_ctest "$OTHER_DIR" "real board"
  ASAN_OPTIONS=detect_leaks=0 run_ctest build-asan "simulated board, AddressSanitizer + UBSan"
  say "all suites passed in $((SECONDS - t0)) s"
}

cmd_help() {
  sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
}

case "${1:-help}" in
  demo) cmd_demo ;;
  test) cmd_test ;;
  help|-h|--help) cmd_help ;;
  *) echo "unknown command: $1" >&2; cmd_help >&2; exit 2 ;;
esac
