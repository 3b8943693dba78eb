#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# package_test.sh CPACK CONFIG WORKDIR CLIENT: builds ads1256-emulator and
# ads1256-emulator-preload, unpacks them the way dpkg installs them, and
# runs both installed launchers from there: each must find its preload
# library beside itself (nothing of the build tree compiled in) and reach
# its emulated devices. lintian, where it is installed, must find nothing
# at its pedantic level or above (docs/releases.md: what it only notes).
set -eu
cpack=$1 config=$2 work=$3 client=$4
rm -rf "$work"
mkdir -p "$work"
# cpack must build nothing: other tests run programs through the build's
# emulation libraries meanwhile, whose links a rebuild would re-create.
links=$(ls -li --time-style=full-iso "${config%/*}"/ads1256-emulator/*/)
"$cpack" -G DEB --config "$config" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
if [ "$(ls -li --time-style=full-iso "${config%/*}"/ads1256-emulator/*/)" != "$links" ]; then
  echo "FAIL: cpack re-created the build's emulation libraries' links:"
  cat "$work/cpack.log"
  exit 1
fi
# The launchers, one for the machine, and the libraries, one package per
# architecture of the programs, side by side.
deb=$(ls "$work"/ads1256-emulator_*.deb)
preload=$(ls "$work"/ads1256-emulator-preload_*.deb)
for field in "$deb:foreign" "$preload:same"; do
  value=$(dpkg-deb -f "${field%:*}" Multi-Arch)
  [ "$value" = "${field##*:}" ] || { echo "FAIL: ${field%:*}: Multi-Arch '$value', not ${field##*:}"; exit 1; }
done
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -x "$preload" "$work/root"
for f in usr/bin/pi_emulator usr/bin/kernel_emulator usr/share/man/man1/pi_emulator.1.gz \
         usr/share/man/man1/kernel_emulator.1.gz usr/share/doc/ads1256-emulator/copyright \
         usr/share/doc/ads1256-emulator-preload/copyright; do
  [ -e "$work/root/$f" ] || { echo "FAIL: $f missing from the packages"; exit 1; }
done
if dpkg-deb -c "$deb" | grep -q '/ads1256-emulator/lib'; then
  echo "FAIL: the launchers' package carries the libraries of its architecture"
  exit 1
fi
# Moved elsewhere after unpacking: only the relative layout may count.
mv "$work/root" "$work/moved"
export ADS1256_SIM_TIME=virtual ADS1256_SIM_REPORT="$work/report.txt"
"$work/moved/usr/bin/kernel_emulator" "$client" --gtest_filter='KernelPaths.EverySpellingOfTheGpioChip*'
"$work/moved/usr/bin/pi_emulator" "$client" --gtest_filter='PiPaths.*'
if command -v lintian >/dev/null; then
  lintian --pedantic --fail-on error,warning,pedantic "$deb" "$preload"
fi
echo ok
