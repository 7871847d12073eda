#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks that exactly the two
# tools and their manual pages land there, and that the installed tools work.
set -euo pipefail
build=$1
source=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage/root" cmake --install "$build" --prefix /opt/rec > "$stage/install.log"

expected=$'opt/rec/bin/recdump\nopt/rec/bin/recpack\nopt/rec/share/man/man1/recdump.1\nopt/rec/share/man/man1/recpack.1'
actual=$(cd "$stage/root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
if [[ "$actual" != "$expected" ]]; then
  printf 'installed files differ:\n%s\nexpected:\n%s\n' "$actual" "$expected" >&2
  exit 1
fi

cd "$source/examples"
export KAPLO_SCHEMA=schema.txt
"$stage/root/opt/rec/bin/recdump" example.guide | cmp - example.listing
"$stage/root/opt/rec/bin/recpack" < example.listing | cmp - example.guide

if command -v mandoc > /dev/null; then
  mandoc -T lint -W warning "$stage/root/opt/rec/share/man/man1/"*.1
fi
echo "install tree complete"
