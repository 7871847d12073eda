#!/usr/bin/env bash
# Runs make install into a scratch DESTDIR, from the install build that the
# install tests share, and checks that exactly the tools, their manual pages,
# the completion and the library land there, optimised and stripped, and that
# the installed tools work. Then make uninstall must leave no file behind.
set -euo pipefail
source=$1
version=$2
build=$3
# shellcheck source=support/scratch.sh
source "$(dirname "$0")/support/scratch.sh"
in_source() {
  make -C "$source" --no-print-directory "$@" INSTALL_BUILD="$build" PREFIX=/opt/rec DESTDIR="$stage/root" \
    > "$stage/make.log" 2>&1 || fail "make $* failed:" "$(cat "$stage/make.log")"
}
installed_files() {
  (cd "$stage/root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
}

# Without an install before it, uninstall removes nothing, fails and says why.
if make -C "$source" --no-print-directory uninstall INSTALL_BUILD="$stage/none" > "$stage/make.log" 2>&1; then
  fail "make uninstall without an install succeeded"
fi
grep -q "^make uninstall: no $stage/none/install_manifest.txt: nothing was installed" "$stage/make.log" ||
  fail "make uninstall without an install said:" "$(cat "$stage/make.log")"

in_source install
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
headers=$(cd "$source/guidefile/include" && find guidefile -name '*.h' | sed 's|^|opt/rec/include/|')
# recpack --json runs a program of its own, built where the JSON parser is.
json_packer=
if [[ -x $build/recpack-json ]]; then
  json_packer=opt/rec/libexec/recdump-recpack/recpack-json
fi
expected=$(LC_ALL=C sort <<END | sed '/^$/d'
opt/rec/bin/recdump
opt/rec/bin/recpack
opt/rec/share/bash-completion/completions/recdump
opt/rec/share/bash-completion/completions/recpack
opt/rec/share/man/man1/recdump.1
opt/rec/share/man/man1/recpack.1
opt/rec/$libdir/libguidefile.a
opt/rec/$libdir/cmake/guidefile/guidefile-config.cmake
opt/rec/$libdir/cmake/guidefile/guidefile-config-version.cmake
opt/rec/$libdir/cmake/guidefile/guidefile-targets.cmake
opt/rec/$libdir/cmake/guidefile/guidefile-targets-release.cmake
opt/rec/$libdir/pkgconfig/guidefile.pc
$headers
$json_packer
END
)
actual=$(installed_files)
[[ $actual == "$expected" ]] || fail "installed files differ:" "$actual" "expected:" "$expected"

prefix=$stage/root/opt/rec
for file in recdump/recdump.cpp guidefile/src/schema.cpp; do
  compile=$(grep "\"command\".*/${file//./\\.}\"" "$build/compile_commands.json")
  [[ $compile == *" -O"[23]" "* && $compile != *" -g "* ]] ||
    fail "not an optimised build without debug information:" "$compile"
done
for program in bin/recdump bin/recpack ${json_packer#opt/rec/}; do
  if readelf -S --wide "$prefix/$program" | grep -Eq '\.symtab|\.debug_'; then
    fail "$program is not stripped"
  fi
done
for tool in recdump recpack; do
  cmp "$source/completion/recdump-recpack.bash" "$prefix/share/bash-completion/completions/$tool"
  header=$(head -n 1 "$prefix/share/man/man1/$tool.1")
  [[ $header == *"\"$tool $version\""* ]] || fail "$tool.1 does not name version $version: $header"
done
# A static library keeps the symbol table that linking needs, but no debug information.
if readelf -S --wide "$prefix/$libdir/libguidefile.a" | grep -q '\.debug_'; then
  fail "$libdir/libguidefile.a holds debug information"
fi
for header in $headers; do
  cmp "$source/guidefile/${header#opt/rec/}" "$stage/root/$header"
done
# guidefile.pc is written at install time, with the prefix that make install gives, not the configure's.
pc=$(cat "$prefix/$libdir/pkgconfig/guidefile.pc")
[[ $pc == "prefix=/opt/rec"$'\n'"libdir=\${prefix}/$libdir"$'\n'* && $pc == *$'\n'"Version: $version"$'\n'* ]] ||
  fail "guidefile.pc does not give prefix /opt/rec, libdir $libdir and version $version:" "$pc"

(
  cd "$source/examples"
  export KAPLO_SCHEMA=schema.txt
  "$prefix/bin/recdump" example.guide | cmp - example.listing
  "$prefix/bin/recpack" < example.listing | cmp - example.guide
  if [[ -n $json_packer ]]; then
    "$prefix/bin/recdump" --json example.guide | "$prefix/bin/recpack" --json | cmp - example.guide
  fi
)
if command -v mandoc > /dev/null; then
  mandoc -T lint -W warning "$prefix/share/man/man1/"*.1
fi

in_source uninstall
left=$(installed_files)
[[ -z $left ]] || fail "make uninstall left:" "$left"
echo "install tree complete"
