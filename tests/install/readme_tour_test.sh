#!/bin/sh
# readme_tour_test.sh SOURCE_DIR BUILD_DIR
# Runs the README's short tour of the tools as written, in an empty
# directory with the built programs first on PATH: every command must
# succeed, and the dump must equal the card it was made from.
set -eu
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-tour-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# The first sh block after the line that starts the tour.
sed -n '/^A short tour/,$p' "$source_dir/README.md" | sed -n '/^```sh$/,/^```$/{/^```/d;p}' |
  awk 'NR > 1 && /^$/ { exit } { print }' >"$work/tour.sh"
[ -s "$work/tour.sh" ] || fail "README.md has no tour"
grep -q kvimage "$work/tour.sh" && [ ! -x "$build/bin/kvimage" ] && { echo "kvimage is not built: the tour is not run"; exit 77; }
cd "$work"
PATH="$build/bin:$PATH" bash -e tour.sh >tour.out 2>&1 || { cat tour.out; fail "the README's tour fails"; }
cmp -s card.mcr temp.mc || fail "the tour's dump differs from its card"
echo "the README's tour runs as written"
