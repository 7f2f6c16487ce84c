#!/bin/sh
# The main job on the simulated adapter: make a demo card, dump it with
# kvsave, restore the dump onto a blank second card with kvload, list the
# card with kvlist, and time a full read with kvtime.
# Use: sh tools/demo.sh [BUILD_DIR]   (the files are left in BUILD_DIR/demo)
set -eu
build=$(cd "${1:-build}" && pwd)
bin="$build/bin"
demo="$build/demo"
rm -rf "$demo"
mkdir -p "$demo"
cd "$demo"

"$bin/kvmkcard" demo card.mcr
"$bin/kvmkcard" blank second.mcr

echo; echo "== kvsave: dump card.mcr (a card in controller port 1, slot A) to temp.mc"
KORVANE_PORT="sim:card@1A=card.mcr" "$bin/kvsave" -lpt 1 -con 1
cmp card.mcr temp.mc && echo "temp.mc equals the card byte for byte."

echo; echo "== kvload: write temp.mc onto the blank card second.mcr"
KORVANE_PORT="sim:card@1A=second.mcr" "$bin/kvload" -lpt 1 -con 1
cmp card.mcr second.mcr && echo "second.mcr now equals card.mcr byte for byte."

echo; echo "== kvlist: the saves on card.mcr (keys come from the pipe)"
printf 'xxxxxxxxxxxxxxxx' | KORVANE_PORT="sim:card@1A=card.mcr" "$bin/kvlist" -lpt 1 -con 1

echo; echo "== kvtime: a full read of card.mcr"
KORVANE_PORT="sim:card@1A=card.mcr" "$bin/kvtime" -lpt 1 -con 1
