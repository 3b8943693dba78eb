#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The source package builds the same binary packages as cpack: a copy of
# the sources becomes a source package (dpkg-source -b) and goes through
# `dpkg-buildpackage -us -uc -b` (its tests run as dh_auto_test runs
# them), then cpack packages the build it left.
# Each pair must have the same files (type and path), the same maintainer
# scripts and the same control fields but those dpkg-buildpackage alone
# writes (Source, Installed-Size); lintian must find nothing at its
# pedantic level or above in the source package or what dpkg-buildpackage
# made. Slow: a build of every board and its suite.
#
#   source_package_test.sh <source dir> <cmake's cpack>
#   exit 77: the source package's build dependencies are not installed
set -eu
source=$1 cpack=$2
# The suites dpkg-buildpackage runs leave this test out (debian/rules):
# were it run there, it would build the package again, and again.
[ -z "${ADS1256_IN_SOURCE_PACKAGE_TEST:-}" ] || { echo "inside this test's own package build"; exit 77; }
export ADS1256_IN_SOURCE_PACKAGE_TEST=1
command -v dpkg-buildpackage >/dev/null || { echo "dpkg-buildpackage not installed (dpkg-dev)"; exit 77; }
missing=$(cd "$source" && dpkg-checkbuilddeps 2>&1) || { echo "$missing"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ads1256-source-package.XXXXXX")
keep() { echo "kept for a look: $work"; exit 1; }
(cd "$source" && tar -cf - --exclude='./build*' --exclude='./obj-*' --exclude=./.git --exclude=./debian/.debhelper .) |
  (mkdir "$work/src" && cd "$work/src" && tar -xf -)
# The source package first, from the clean copy, then the binary ones.
(cd "$work/src" && dpkg-source -b .) >"$work/dpkg-source.log" 2>&1 || { cat "$work/dpkg-source.log"; keep; }
(cd "$work/src" && DEB_BUILD_OPTIONS="${ADS1256_TEST_DEB_BUILD_OPTIONS:-} parallel=${ADS1256_TEST_JOBS:-3}" dpkg-buildpackage -us -uc -b) \
  >"$work/dpkg-buildpackage.log" 2>&1 || { tail -100 "$work/dpkg-buildpackage.log"; keep; }
mkdir "$work/cpack"
(cd "$work/src/obj-build" && "$cpack" -G DEB -B "$work/cpack") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; keep; }

files() { dpkg-deb -c "$1" | awk '$6 != "./" { print substr($1, 1, 1), $6 }' | sort -k2; }
scripts() { dpkg-deb -I "$1" | awk '$NF ~ /^(preinst|postinst|prerm|postrm|conffiles)$/ { print $NF }' | sort; }
fields() { dpkg-deb -f "$1" | awk '/^[A-Za-z-]+:/ { keep = $1 !~ /^(Source|Installed-Size):$/ } keep' | sort; }
failed=0
debs=$(cd "$work" && ls ./*.deb | sed 's|^\./||')
for deb in $debs; do
  [ -e "$work/cpack/$deb" ] || { echo "FAIL: cpack made no $deb"; failed=1; continue; }
  for what in files scripts fields; do
    "$what" "$work/$deb" >"$work/dpkg.$what"
    "$what" "$work/cpack/$deb" >"$work/cpack.$what"
    if ! diff -u "$work/dpkg.$what" "$work/cpack.$what" >"$work/diff"; then
      echo "FAIL: $deb: its $what differ (dpkg-buildpackage -, cpack +):"
      cat "$work/diff"
      failed=1
    fi
  done
done
[ "$(cd "$work/cpack" && ls ./*.deb | sed 's|^\./||')" = "$debs" ] || { echo "FAIL: cpack made other packages"; failed=1; }
if command -v lintian >/dev/null; then
  lintian --pedantic --fail-on error,warning,pedantic "$work"/*.changes "$work"/*.dsc || failed=1
fi
[ "$failed" -eq 0 ] || keep
echo "ok: the same packages from both:" $debs
rm -rf "$work"
