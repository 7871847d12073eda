#!/usr/bin/env bash
# Builds in a scratch folder as on a machine without GoogleTest: CMake says
# once that the tests are left out, make demo prints the example's listing,
# and make test fails, naming the package to install.
set -euo pipefail
source=$1
# shellcheck source=support/scratch.sh
source "$(dirname "$0")/support/scratch.sh"
vars=(BUILD="$stage/build" CMAKE_FLAGS=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)

make -C "$source" --no-print-directory "${vars[@]}" demo > "$stage/demo.out" 2> "$stage/demo.err" ||
  fail "make demo failed:" "$(cat "$stage/demo.out" "$stage/demo.err")"
warnings=$(grep -c 'CMake Warning' "$stage/demo.err" || true)
if [[ $warnings != 1 ]] || ! grep -q 'GoogleTest was not found, so the tests are left out' "$stage/demo.err"; then
  fail "expected one CMake warning about GoogleTest, got:" "$(cat "$stage/demo.err")"
fi
# The listing is the last thing that make demo prints.
lines=$(wc -l < "$source/examples/example.listing")
tail -n "$lines" "$stage/demo.out" | cmp - "$source/examples/example.listing" ||
  fail "make demo printed:" "$(cat "$stage/demo.out")"

if make -C "$source" --no-print-directory "${vars[@]}" test > "$stage/test.out" 2>&1; then
  fail "make test passed without GoogleTest:" "$(cat "$stage/test.out")"
fi
grep -q 'The tests need GoogleTest: install the Debian package libgtest-dev' "$stage/test.out" ||
  fail "make test did not say what to install:" "$(cat "$stage/test.out")"
