#!/usr/bin/env bash
# First-screen time of the operator page, sources against the bundle, with the real controller
# (a Release ZANTHCtrl and simulator from --build, built when missing). Not part of the tests.
#   bash bench/page-load.sh [--loads N] [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
loads=9
build=build/bench
while [[ $# -gt 0 ]]; do
  case "$1" in
    --loads) loads="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) echo "usage: $0 [--loads N] [--build DIR]" >&2; exit 2 ;;
  esac
done
if [ ! -x "$build/src/supervisor/ZANTHCtrl" ] || [ ! -x "$build/tools/pneusim/zanth-pneusim" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DZANTH_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target ZANTHCtrl zanth-pneusim >/dev/null
fi
(cd web && { [ -d node_modules ] || npm ci --no-audit --no-fund; } && node scripts/build.mjs)
ZANTH_BUILD_DIR="$PWD/$build" node bench/page_load.mjs --loads "$loads"
