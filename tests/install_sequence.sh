#!/usr/bin/env bash
# make install, then the test that installs, then make uninstall, with the
# tests' build folder as BUILD: uninstall removes exactly what install put
# in place. Files under the prefix that the test installs to stand for
# another installation in the same root, which uninstall must not touch.
#
# The install is made from the install build that the install tests share,
# so that the tree is built once for both; its manifest then moves to a
# folder that stands for the user's install build, as make uninstall reads
# nothing else there, and the install test writes its own into the shared one.
set -euo pipefail
source=$1
build=$2
install_build=$3
# shellcheck source=support/scratch.sh
source "$(dirname "$0")/support/scratch.sh"
in_source() {
  local from=$1
  shift
  make -C "$source" --no-print-directory "$@" BUILD="$build" INSTALL_BUILD="$from" PREFIX=/usr/local \
    DESTDIR="$stage/root" > "$stage/make.log" 2>&1 || fail "make $* failed:" "$(cat "$stage/make.log")"
}
stamp() {
  stat -c %y "$1" 2> /dev/null || echo absent
}
files() {
  (cd "$stage/root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
}

mkdir -p "$stage/root/opt/rec/bin" "$stage/root/opt/rec/share/man/man1"
for other in bin/recdump bin/recpack share/man/man1/recdump.1; do
  echo "another installation" > "$stage/root/opt/rec/$other"
done
others=$(files)

in_source "$install_build" install
mkdir "$stage/build"
mv "$install_build/install_manifest.txt" "$stage/build/"
installed=$(files)
[[ $installed == *usr/local/bin/recdump* ]] || fail "make install put no recdump in place:" "$installed"
[[ $installed == *usr/local/include/guidefile/schema.h* ]] || fail "make install put no library headers in place:" "$installed"
manifest=$(cat "$stage/build/install_manifest.txt")
build_manifest=$(stamp "$build/install_manifest.txt")

ctest --test-dir "$build" -R '^install_tree$' > "$stage/ctest.log" 2>&1 ||
  fail "the install test failed:" "$(cat "$stage/ctest.log")"
grep -q 'tests failed out of 1$' "$stage/ctest.log" || fail "the install test did not run:" "$(cat "$stage/ctest.log")"
[[ $(cat "$stage/build/install_manifest.txt") == "$manifest" ]] || fail "the install test changed the install manifest"
[[ $(stamp "$build/install_manifest.txt") == "$build_manifest" ]] || fail "the install test wrote $build/install_manifest.txt"
[[ $(files) == "$installed" ]] || fail "the install test changed the install root"

in_source "$stage/build" uninstall
left=$(files)
[[ $left == "$others" ]] || fail "after make uninstall:" "$left" "expected only:" "$others"
