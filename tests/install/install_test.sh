#!/bin/sh
# install_test.sh BUILD_DIR CXX PROGRAM...
# Installs the build into an empty prefix, moves the prefix elsewhere, and
# checks that what is there works from the new place and any directory: the
# programs, a program of one's own found through find_package(korvane), and
# one built with pkg-config alone.
set -eu
build=$(cd "$1" && pwd)
cxx=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"
prefix=$work/moved
if grep -rl -e "$work/installed" -e "$build" "$prefix" --include='*.cmake' --include='*.pc'; then
  fail "package files above name the install or build folder"
fi

for program in "$@"; do
  [ -x "$prefix/bin/$program" ] || fail "$program is not installed in bin"
done
for installed in "$prefix"/bin/*; do
  name=$(basename "$installed")
  case " $* " in *" $name "*) ;; *) fail "bin/$name is no program of the project" ;; esac
done

# The programs from a directory of their own, with nothing but their prefix.
mkdir "$work/run"
cd "$work/run"
"$prefix/bin/kvmkcard" demo card.mcr >/dev/null
KORVANE_PORT=sim:card@1A=card.mcr "$prefix/bin/kvsave" -lpt 1 -con 1 >kvsave.out || fail "installed kvsave: $(cat kvsave.out)"
cmp -s card.mcr temp.mc || fail "installed kvsave made no exact copy"

# The docs, the completion and the udev rule, and the banner names the
# README that is there.
doc=$prefix/share/doc/korvane
for file in README.md doc/tools.md doc/developing.md copyright changelog.gz; do
  [ -s "$doc/$file" ] || fail "share/doc/korvane/$file is not installed"
done
gzip -dc "$doc/changelog.gz" | head -1 | grep -q '^korvane (' || fail "changelog.gz is no changelog"
for program in "$@"; do
  [ -s "$prefix/share/bash-completion/completions/$program" ] || fail "no Bash completion for $program"
done
grep -q 'ATTR{idVendor}=="054c", ATTR{idProduct}=="02ea", TAG+="uaccess"' "$prefix/lib/udev/rules.d/60-korvane.rules" ||
  fail "the udev rule is not installed"
"$prefix/bin/kvsave" -lpt 1 -con 1 </dev/null >banner.out 2>&1 || true
grep -qF "see $doc/README.md " banner.out || fail "the banner names no installed README: $(head -2 banner.out)"

# find_package(korvane), from the moved prefix.
cmake -S "$here/outside" -B "$work/outside" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" >"$work/outside.log" 2>&1 ||
  { cat "$work/outside.log"; fail "the outside project does not configure"; }
cmake --build "$work/outside" >>"$work/outside.log" 2>&1 || { cat "$work/outside.log"; fail "the outside project does not build"; }
"$work/outside/copy_card" card.mcr copy.mcr || fail "copy_card failed"
cmp -s card.mcr copy.mcr || fail "copy_card made no exact copy"

# pkg-config alone, from the moved prefix.
if command -v pkg-config >/dev/null; then
  pc=$(dirname "$(find "$prefix" -name korvane.pc)")
  flags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs korvane) || fail "pkg-config does not know korvane"
  # shellcheck disable=SC2086 # the flags are words
  "$cxx" -std=c++17 "$here/outside/settings_probe.cpp" $flags -o "$work/settings_probe" || fail "the pkg-config build failed"
  [ "$("$work/settings_probe" -lpt 2 -con 3 -tap c -del 7)" = "0x278 3 C 7" ] || fail "settings_probe gave a wrong echo"
else
  echo "pkg-config is not installed: its check is left out"
fi
echo "installed tree works after a move"
