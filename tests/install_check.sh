#!/usr/bin/env bash
# Runs make install into a scratch DESTDIR, with a build folder of its own,
# and checks that exactly the tools, their manual pages and the completion
# land there, optimised and stripped, and that the installed tools work.
# Then make uninstall must leave no file behind.
set -euo pipefail
source=$1
version=$2
# shellcheck source=support/scratch.sh
source "$(dirname "$0")/support/scratch.sh"
in_source() {
  make -C "$source" --no-print-directory "$@" INSTALL_BUILD="$stage/build" PREFIX=/opt/rec DESTDIR="$stage/root" \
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
expected=$'opt/rec/bin/recdump\nopt/rec/bin/recpack
opt/rec/share/bash-completion/completions/recdump\nopt/rec/share/bash-completion/completions/recpack
opt/rec/share/man/man1/recdump.1\nopt/rec/share/man/man1/recpack.1'
actual=$(installed_files)
[[ $actual == "$expected" ]] || fail "installed files differ:" "$actual" "expected:" "$expected"

prefix=$stage/root/opt/rec
compile=$(grep '"command".*/recdump/recdump\.cpp"' "$stage/build/compile_commands.json")
[[ $compile == *" -O"[23]" "* && $compile != *" -g "* ]] || fail "not an optimised build without debug information:" "$compile"
for tool in recdump recpack; do
  if readelf -S --wide "$prefix/bin/$tool" | grep -Eq '\.symtab|\.debug_'; then
    fail "bin/$tool is not stripped"
  fi
  cmp "$source/completion/recdump-recpack.bash" "$prefix/share/bash-completion/completions/$tool"
  header=$(head -n 1 "$prefix/share/man/man1/$tool.1")
  [[ $header == *"\"$tool $version\""* ]] || fail "$tool.1 does not name version $version: $header"
done

(
  cd "$source/examples"
  export KAPLO_SCHEMA=schema.txt
  "$prefix/bin/recdump" example.guide | cmp - example.listing
  "$prefix/bin/recpack" < example.listing | cmp - example.guide
)
if command -v mandoc > /dev/null; then
  mandoc -T lint -W warning "$prefix/share/man/man1/"*.1
fi

in_source uninstall
left=$(installed_files)
[[ -z $left ]] || fail "make uninstall left:" "$left"
echo "install tree complete"
