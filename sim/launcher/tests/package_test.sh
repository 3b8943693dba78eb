#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# package_test.sh CPACK CONFIG WORKDIR CLIENT: builds ads1256-emulator,
# unpacks it the way dpkg installs it, and runs both installed launchers from
# there: each must find its preload library beside itself (nothing of the
# build tree compiled in) and reach its emulated devices. lintian, where it
# is installed, must find no error and no warning.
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
deb=$(ls "$work"/ads1256-emulator_*.deb)
dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/pi_emulator usr/bin/kernel_emulator usr/share/man/man1/pi_emulator.1.gz \
         usr/share/man/man1/kernel_emulator.1.gz usr/share/doc/ads1256-emulator/copyright; do
  [ -e "$work/root/$f" ] || { echo "FAIL: $f missing from the package"; exit 1; }
done
# Moved elsewhere after unpacking: only the relative layout may count.
mv "$work/root" "$work/moved"
export ADS1256_SIM_TIME=virtual ADS1256_SIM_REPORT="$work/report.txt"
"$work/moved/usr/bin/kernel_emulator" "$client" --gtest_filter='KernelPaths.EverySpellingOfTheGpioChip*'
"$work/moved/usr/bin/pi_emulator" "$client" --gtest_filter='PiPaths.*'
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb"
fi
echo ok
