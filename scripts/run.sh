#!/usr/bin/env bash
# Runs the whole system on this machine: the demo broker serving the operator page, the
# pneumatic simulator, and ZANTHCtrl in simulation against a private data root (./run-root
# unless ZANTH_ROOT is set). Ctrl-C stops everything in order.
# ZANTH_TIME_SCALE=X (1 to 50) runs the simulator and the controller X times faster than real
# time; the operator page then shows "Simulation xX".
set -euo pipefail
cd "$(dirname "$0")/.."
scale="${ZANTH_TIME_SCALE:-1}"
# Checked before the build so a typo is reported at once; ZANTHCtrl checks it again.
if ! awk -v s="$scale" 'BEGIN { exit !(s ~ /^[0-9]+([.][0-9]+)?$/ && s + 0 >= 1 && s + 0 <= 50) }'; then
  echo "run.sh: ZANTH_TIME_SCALE='$scale' is not a number from 1 to 50" >&2
  exit 2
fi
bash scripts/deps.sh

echo "== operator page: packages, vendored browser libraries, bundle"
(
  cd web
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
    npm ci --no-audit --no-fund
  fi
  node scripts/build.mjs
)
echo "== build"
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

# True once the broker's web listener answers the page itself.
page_served() {
  local reply=""
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  IFS= read -r -t 2 reply <&3 || true
  exec 3<&- 3>&-
  [[ "$reply" == "HTTP/1."?" 200"* ]]
}

logdir="$ZANTH_ROOT/demo-logs"
mkdir -p "$logdir"
ws_port="${ZANTH_WS_PORT:-9001}"
bash web/serve.sh >"$logdir/broker.log" 2>&1 &
pids+=($!)
build/release/tools/pneusim/zanth-pneusim --no-stdin --time-scale "$scale" >"$logdir/pneusim.log" 2>&1 &
pids+=($!)
served=0
for _ in $(seq 100); do
  if page_served "$ws_port" 2>/dev/null; then served=1; break; fi
  sleep 0.2
done
if [ "$served" != 1 ]; then
  echo "run.sh: the operator page is not served on port $ws_port after 20 s; see $logdir/broker.log" >&2
  exit 1
fi

echo "Operator page:  http://127.0.0.1:${ws_port}/"
echo "Simulator:      control and master gauge on 127.0.0.1:5201 (see $logdir/pneusim.log)"
echo "Service tool:   build/release/tools/ccp/ccp -H 127.0.0.1 \"1,S\""
echo "Data root:      $ZANTH_ROOT (log: $ZANTH_ROOT/opt/QMB/Logs/ZANTH_OpLog.txt)"
scale_args=()
if [ "$scale" != 1 ]; then
  echo "Time scale:     x$scale (simulator and controller procedures; the offer to take control and"
  echo "                the operator's session keep real time)"
  scale_args=(--time-scale "$scale")
fi
echo "Controller:     output in $logdir/zanthctrl.log; Ctrl-C stops everything"
# Start-up dumps and broker retries stay in the log; a failed start shows its last lines.
build/release/src/supervisor/ZANTHCtrl -S "${scale_args[@]}" "$@" >"$logdir/zanthctrl.log" 2>&1 &
ctrl=$!
pids=("$ctrl" "${pids[@]}")
rc=0
wait "$ctrl" || rc=$?
if [ "$rc" != 0 ] && [ "$rc" != 130 ] && [ "$rc" != 143 ]; then
  echo "run.sh: ZANTHCtrl stopped with exit code $rc; its last lines:" >&2
  tail -n 20 "$logdir/zanthctrl.log" >&2
fi
exit "$rc"
