# Sourced by the shell tests: a scratch folder, removed at exit, and fail.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# The tests run under make; the makes they run must not join its jobs.
unset MAKEFLAGS MFLAGS MAKELEVEL

fail() {
  printf '%s\n' "$@" >&2
  exit 1
}
