#!/bin/sh
# run.sh SOURCE_DIR BUILD_DIR [FILE]: kvweb's page tested in Chromium by
# tests/browser/FILE (default kvweb.test.mjs), or skipped (77) when Node.js is
# missing; the script itself skips without Chromium or the npm packages (npm ci).
command -v node >/dev/null || { echo "SKIP: Node.js is not installed (Debian: nodejs), so kvweb's page is not tested in a browser"; exit 77; }
exec node "$1/tests/browser/${3:-kvweb.test.mjs}" "$2"
