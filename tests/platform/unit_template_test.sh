#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# An existing build sees a change of the package's templates: a copy of
# the sources is configured, each template in packaging/ in turn gains a
# line, and the next build must have configured itself again and carry the
# line into its files. A template read with file(READ) and named to CMake as no
# dependency would leave the old text in the build.
#
#   unit_template_test.sh <cmake> <source dir> <board> [TEMPLATE...]
# TEMPLATE: one of packaging/ that the board's build does not package (the
# fleet's units outside the kernel board's), left out.
set -eu
cmake=$1 source=$2 board=$3
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/ads1256-unit-template.XXXXXX")
keep() { echo "kept for a look: $work"; exit 1; }
# The sources without any build tree in them.
(cd "$source" && tar -cf - --exclude='./build*' --exclude='./obj-*' --exclude=./.git --exclude=./debian/.debhelper .) |
  (mkdir "$work/src" && cd "$work/src" && tar -xf -)
# The board beside the simulated one, which every build has; its package
# files in its folder of the build.
"$cmake" -S "$work/src" -B "$work/build" -DADS1256_BOARDS="sim;$board" -DADS1256_BUILD_TESTS=OFF \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; keep; }
"$cmake" --build "$work/build" --target package_changelog_$board >"$work/build.log" 2>&1 || { cat "$work/build.log"; keep; }
# One template at a time: a change of one must not hide behind another's.
failed=0
for template in "$work"/src/packaging/*.in; do
  name=${template##*/}
  case " $* " in *" $name "*) continue ;; esac
  echo "# changed after the first configure: $name" >>"$template"
  "$cmake" --build "$work/build" --target package_changelog_$board >"$work/build.log" 2>&1 || { cat "$work/build.log"; keep; }
  if ! grep -rqF "# changed after the first configure: $name" "$work/build/$board/packaging"; then
    echo "FAIL: a change of $name did not reach the build"
    failed=1
  fi
done
[ "$failed" -eq 0 ] || keep
rm -rf "$work"
echo "ok: every changed template reached the build"
