#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# How fast the emulated Pi runs: ad_scan (the real-board build) for a few
# seconds of real time in virtual board time, then faults per second, the
# register accesses and instructions the handler runs on after each fault,
# the cost of one register access and of one whole sweep of the eight inputs.
#
#   bench/bench_emulated_pi.sh SIM_BUILD REAL_BOARD_BUILD [SECONDS] [QEMU]
#
# QEMU (e.g. "qemu-arm -L /usr/arm-linux-gnueabihf") runs a cross build's
# launcher; the launcher itself starts the program under qemu.
set -euo pipefail
sim=$1 real=$2 seconds=${3:-5}
read -r -a qemu <<<"${4:-}"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ADS1256_SIM_TIME=virtual ADS1256_SIM_REPORT="$dir/report.txt" \
  "${qemu[@]}" "$sim/pi_emulator" "$real/ad_scan" >"$dir/out.txt" 2>"$dir/err.txt" &
pid=$!
sleep "$seconds"
kill -INT "$pid"
wait "$pid" || true
faults=$(sed -n 's/^faults: //p' "$dir/report.txt")
frames=$(sed -n 's/^frames: //p' "$dir/report.txt")
read -r gpio spi timer < <(sed -n 's/^register accesses: gpio \([0-9]*\), spi0 \([0-9]*\), system timer \([0-9]*\),.*/\1 \2 \3/p' "$dir/report.txt")
read -r runOn runOnAccesses < <(sed -n 's/^run on after a fault: \([0-9]*\) instructions, \([0-9]*\) register accesses/\1 \2/p' "$dir/report.txt")
sweeps=$(grep -o $'\e\\[8A' "$dir/out.txt" | wc -l)
awk -v f="$faults" -v s="$seconds" -v sw="$sweeps" -v spi="$spi" -v fr="$frames" -v acc="$((gpio + spi + timer))" \
    -v ro="${runOn:-0}" -v roa="${runOnAccesses:-0}" 'BEGIN {
  printf "faults: %d in %d s: %.0f faults/s, %.2f us per fault\n", f, s, f / s, s * 1e6 / f
  printf "register accesses: %d, %.1f per fault (%d run on after a fault, with %d instructions)\n", acc, acc / f, roa, ro
  printf "one register access: %.2f us; SPI0 accesses per frame: %.1f\n", s * 1e6 / acc, spi / fr
  printf "ad_scan: %d sweeps, %.0f sweeps/s, %.2f ms per sweep of eight inputs\n", sw, sw / s, s * 1000 / sw
}'
