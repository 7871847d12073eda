#!/usr/bin/env bash
# The tests that depend on permissions, run as the unprivileged user nobody:
# as root they skip, since permissions do not stop root; the command lines'
# tests run too, as how wide a pipe may be made depends on the user. Run as
# root, with the build folder; a copy of the built tools and tests goes where
# nobody may read and run it, and the round-trip property test runs there
# once as well.
set -euo pipefail
build=$(cd "${1:?usage: tests/unprivileged.sh BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
if [[ $(id -u) -ne 0 ]]; then
  echo "$0: run as root: it runs the tests as nobody" >&2
  exit 1
fi

work=$(mktemp -d /tmp/recdump-unprivileged-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/tmp"
cp "$build/recdump" "$build/recpack" "$build/tests/extract_test" "$build/tests/check_test" \
  "$build/tests/property_test" "$build/tests/cli_test" "$work/bin/"
cp -r "$source_dir/examples" "$work/examples"
# Folders holding a file of another user (root) that nobody may write: one
# sticky, as /tmp is, and one that is not.
for folder in sticky open; do
  mkdir "$work/$folder"
  echo older > "$work/$folder/others"
  chmod 0666 "$work/$folder/others"
done
chmod 1777 "$work/tmp" "$work/sticky"
chmod 0777 "$work/open"
chmod -R a+rX "$work/bin"
# The guard judges the example where recdump -f could save its attached files.
chown -R nobody:nogroup "$work/examples"
chmod 0755 "$work"

as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i PATH=/usr/bin:/bin HOME=/ TMPDIR="$work/tmp" \
    RECDUMP_PATH="$work/bin/recdump" RECPACK_PATH="$work/bin/recpack" \
    EXAMPLES_DIR="$work/examples" STICKY_FOLDER_WITH_OTHERS_FILE="$work/sticky" FOLDER_WITH_OTHERS_FILE="$work/open" \
    PROPERTY_FILES="${PROPERTY_FILES:-300}" "$@"
}

status=0
for test in extract_test check_test property_test cli_test; do
  echo "== $test, as nobody"
  as_nobody "$work/bin/$test" || status=1
done
exit $status
