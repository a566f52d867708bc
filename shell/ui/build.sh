#!/bin/sh
# Builds the console into OUT_DIR: installs the locked packages first when the lock
# is newer than what node_modules holds (a fresh clone, or a lock that changed).
#   build.sh OUT_DIR
set -eu
cd "$(dirname "$0")"
out=$1
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
VELMORA_CONSOLE_OUT="$out" node node_modules/vite/bin/vite.js build --logLevel warn
