#!/bin/sh
# off_the_bus_test.sh BUILD_DIR
# kvmkcard never opens a port, so no back end's row (and with it none of the
# back ends' code) may be linked into it; a program on the bus has every row
# (kvimage too: its card: operand is the card kvsave reaches). The rows are
# the symbols backend_* (ports/, sim/).
set -eu
bin=$1/bin
command -v nm >/dev/null || { echo "nm is not installed (Debian: binutils): not checked"; exit 77; }
rows() { nm -C --defined-only "$1" 2>/dev/null | awk '{ print $NF }' | grep '^backend_' || true; }
[ -n "$(rows "$bin/kvsave")" ] || { echo "kvsave shows no symbols (a stripped build?): not checked"; exit 77; }
failed=0
for program in kvmkcard; do
  [ -x "$bin/$program" ] || continue
  linked=$(rows "$bin/$program")
  if [ -n "$linked" ]; then
    echo "FAILED: $program links back ends:" $linked >&2
    failed=1
  fi
done
exit $failed
