#!/usr/bin/env bash
# Builds and runs ZANTHCtrl in simulation against a private data root (./run-root unless
# ZANTH_ROOT is set). Ctrl-C stops it in order.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANTH_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)"

export ZANTH_ROOT="${ZANTH_ROOT:-$PWD/run-root}"
mkdir -p "$ZANTH_ROOT/opt/QMB/Config" "$ZANTH_ROOT/opt/QMB/Logs" "$ZANTH_ROOT/opt/QMB/DumpFiles"
# A stand-in for the board's sysfs GPIO lines, so heartbeat, status and watchdog can be watched.
gpio="$ZANTH_ROOT/sys/class/gpio"
mkdir -p "$gpio"
touch "$gpio/export" "$gpio/unexport"
for line in 88 89 131; do
  mkdir -p "$gpio/gpio$line"
  touch "$gpio/gpio$line/direction" "$gpio/gpio$line/value"
done

echo "Data root: $ZANTH_ROOT (log: $ZANTH_ROOT/opt/QMB/Logs/ZANTH_OpLog.txt)"
exec build/release/src/supervisor/ZANTHCtrl -S "$@"
