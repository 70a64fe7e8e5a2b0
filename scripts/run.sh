#!/usr/bin/env bash
# Runs the whole system on this machine: the demo broker serving the operator page, the
# pneumatic simulator, and ZANTHCtrl in simulation against a private data root (./run-root
# unless ZANTH_ROOT is set). Ctrl-C stops everything in order.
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

pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT
trap 'exit 130' INT TERM

logdir="$ZANTH_ROOT/demo-logs"
mkdir -p "$logdir"
bash web/serve.sh >"$logdir/broker.log" 2>&1 &
pids+=($!)
build/release/tools/pneusim/zanth-pneusim --no-stdin >"$logdir/pneusim.log" 2>&1 &
pids+=($!)
sleep 1

echo "Operator page:  http://127.0.0.1:${ZANTH_WS_PORT:-9001}/"
echo "Simulator:      control and master gauge on 127.0.0.1:5201 (see $logdir/pneusim.log)"
echo "Service tool:   build/release/tools/ccp/ccp -H 127.0.0.1 \"1,S\""
echo "Data root:      $ZANTH_ROOT (log: $ZANTH_ROOT/opt/QMB/Logs/ZANTH_OpLog.txt)"
build/release/src/supervisor/ZANTHCtrl -S "$@" &
ctrl=$!
pids=("$ctrl" "${pids[@]}")
wait "$ctrl"
