#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# How fast the emulated Pi runs: ad_scan (the real-board build) for a few
# seconds of real time in virtual board time, then faults per second, the
# cost of one fault, of one SPI byte transfer and of one whole sweep of the
# eight inputs.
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
spi=$(sed -n 's/^register accesses: gpio [0-9]*, spi0 \([0-9]*\),.*/\1/p' "$dir/report.txt")
sweeps=$(grep -o $'\e\\[8A' "$dir/out.txt" | wc -l)
# A byte transfer is seven SPI0 accesses (CS read-modify-write twice, a CS
# poll, FIFO write, DONE poll, FIFO read, CS read-modify-write): ~10 faults.
awk -v f="$faults" -v s="$seconds" -v sw="$sweeps" -v spi="$spi" -v fr="$frames" 'BEGIN {
  printf "faults: %d in %d s: %.0f faults/s, %.2f us per fault\n", f, s, f / s, s * 1e6 / f
  printf "SPI0 accesses per frame: %.1f\n", spi / fr
  printf "one byte transfer (10 faults): %.0f us\n", 10 * s * 1e6 / f
  printf "ad_scan: %d sweeps, %.0f sweeps/s, %.2f ms per sweep of eight inputs\n", sw, sw / s, s * 1000 / sw
}'
