#!/usr/bin/env bash
# Builds a release tree, starts a private broker, the pneumatic simulator and ZANTHCtrl on free
# loopback ports, takes every figure and prints one table. Not part of the test command.
#   bash bench/run.sh [--seconds S] [--presses N] [--build DIR]
# Needs mosquitto, python3 and, for the scan timing, perf (root) or strace.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=60
presses=1000
build=build/bench
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) secs="$2"; shift 2 ;;
    --presses) presses="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) echo "usage: $0 [--seconds S] [--presses N] [--build DIR]" >&2; exit 2 ;;
  esac
done

# Release as the board runs it; GCC 12 at -O3 trips a false -Wrestrict in one module, so the
# optimisation level is the project's release one (-O2) unless the caller's cache says else.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DZANTH_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target ZANTHCtrl zanth-pneusim ccp zanth_bench_press zanth_bench_work \
  zanth_bench_ticker >/dev/null

ctrl_bin="$build/src/supervisor/ZANTHCtrl"
sim_bin="$build/tools/pneusim/zanth-pneusim"
ccp_bin="$build/tools/ccp/ccp"
press_bin="$build/bench/zanth_bench_press"
work_bin="$build/bench/zanth_bench_work"
ticker_bin="$build/bench/zanth_bench_ticker"

work="$(mktemp -d /tmp/zanth-bench.XXXXXX)"
root="$work/root"
mkdir -p "$root/opt/QMB/Config" "$root/opt/QMB/Logs" "$root/opt/QMB/DumpFiles"
gpio="$root/sys/class/gpio"
mkdir -p "$gpio"
touch "$gpio/export" "$gpio/unexport"
for line in 88 89 131; do
  mkdir -p "$gpio/gpio$line"
  touch "$gpio/gpio$line/direction" "$gpio/gpio$line/value"
done

read -r mqtt_port sim_port ccp_port < <(python3 bench/report.py ports)

broker_pid="" sim_pid="" ctrl_pid="" press_pid="" trace_pid="" ticker_pid=""
source bench/stop_pid.sh
cleanup() {
  stop_pid "$trace_pid" 5
  stop_pid "$ticker_pid" 2
  stop_pid "$press_pid" 2
  stop_pid "$ctrl_pid" 15
  stop_pid "$sim_pid" 5
  stop_pid "$broker_pid" 5
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cat >"$work/mosquitto.conf" <<EOF
listener $mqtt_port 127.0.0.1
allow_anonymous true
persistence false
log_dest file $work/broker.log
EOF
mosquitto -c "$work/mosquitto.conf" >/dev/null 2>&1 &
broker_pid=$!
"$sim_bin" --no-stdin --port "$sim_port" --control-port 0 >"$work/pneusim.out" 2>&1 &
sim_pid=$!
ZANTH_ROOT="$root" ZANTH_MQTT_PORT="$mqtt_port" ZANTH_SIM_PORT="$sim_port" ZANTH_CCP_PORT="$ccp_port" \
  "$ctrl_bin" -S >"$work/ctrl.out" 2>&1 &
ctrl_pid=$!

ccp() { "$ccp_bin" -H 127.0.0.1 -p "$ccp_port" -t 2000 "$1" 2>&1 || true; }
for ((i = 0; i < 100; i++)); do
  [[ "$(ccp 6)" == *"State 3(Active)"* ]] && break
  sleep 0.2
done
[[ "$(ccp 6)" == *"State 3(Active)"* ]] || { echo "controller did not come up; see $work" >&2; exit 1; }
ccp "3,U,permit" >/dev/null  # as a service engineer leaves it; no valve is moved here

load() { echo "$1 $(cut -d' ' -f1-3 /proc/loadavg)" >>"$work/load.txt"; }
load start
echo "== press to screen ($presses presses) =="
# The press client stays on as the one browser client for the timing and idle phases.
hold=$((2 * secs + 15))
"$press_bin" --port "$mqtt_port" --count "$presses" --raw "$work/press.csv" --hold "$hold" >"$work/press.txt" 2>&1 &
press_pid=$!
for ((i = 0; i < 6000; i++)); do
  grep -q '^holding' "$work/press.txt" 2>/dev/null && break
  kill -0 "$press_pid" 2>/dev/null || { cat "$work/press.txt" >&2; exit 1; }
  sleep 0.1
done
cat "$work/press.txt"

tid_of() { sed -n "s/.* $1: Subsystem thread created, TID=\([0-9]*\).*/\1/p" "$root/opt/QMB/Logs/ZANTH_OpLog.txt" | tail -1; }
scan_tid="$(tid_of ZANTHLib)"
engine_tid="$(tid_of ENGINE)"
echo "$scan_tid $engine_tid" >"$work/tids.txt"

load press
echo "== scan and engine pass timing (${secs} s) =="
ccp "2,S,C" >/dev/null
ccp "11,S,C" >/dev/null
t0=$(date +%s.%N)
if command -v perf >/dev/null && { [[ "$(id -u)" == 0 ]] || (($(cat /proc/sys/kernel/perf_event_paranoid) <= -1)); }; then
  tracer=perf
  perf trace -t "$scan_tid,$engine_tid" -e futex,clock_nanosleep -o "$work/trace.txt" >/dev/null 2>&1 &
else
  tracer=strace
  strace -ttt -T -e trace=futex,clock_nanosleep -p "$scan_tid" -p "$engine_tid" -o "$work/trace.txt" >/dev/null 2>&1 &
fi
trace_pid=$!
# The machine's own scheduling floor for a 20 ms loop, taken over the same seconds.
"$ticker_bin" "$secs" "$work/ticker-" &
ticker_pid=$!
sleep "$secs"
kill -INT "$trace_pid" 2>/dev/null || true
wait "$trace_pid" 2>/dev/null || true
trace_pid=""
wait "$ticker_pid" 2>/dev/null || true
ticker_pid=""
t1=$(date +%s.%N)
ccp "2,S" >"$work/libstats.txt"
ccp "11,S" >"$work/engstats.txt"
echo "$tracer $t0 $t1" >"$work/trace.meta"

load timing
echo "== idle cost (${secs} s) =="
clk=$(getconf CLK_TCK)
snap() {  # whole process, then each thread: tid ticks voluntary-switches (= wake-ups)
  awk '{print "all", $14 + $15, 0}' "/proc/$ctrl_pid/stat"
  for t in /proc/"$ctrl_pid"/task/*; do
    local cs
    cs=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null || echo 0)
    awk -v t="$(basename "$t")" -v cs="${cs:-0}" '{print t, $14 + $15, cs}' "$t/stat" 2>/dev/null || true
  done
}
snap >"$work/cpu0.txt"
i0=$(date +%s.%N)
sleep "$secs"
snap >"$work/cpu1.txt"
i1=$(date +%s.%N)
grep -E 'VmHWM|VmRSS' "/proc/$ctrl_pid/status" >"$work/mem.txt"
echo "$clk $i0 $i1" >"$work/cpu.meta"
grep 'Subsystem thread created' "$root/opt/QMB/Logs/ZANTH_OpLog.txt" >"$work/threads.txt" || true
echo "$ctrl_pid main" >>"$work/threads.txt"

stop_pid "$press_pid" 2
press_pid=""

load idle
echo "== work cost (Google Benchmark) =="
"$work_bin" --benchmark_out="$work/work.json" --benchmark_out_format=json --benchmark_repetitions=5 \
  --benchmark_display_aggregates_only=true >"$work/work.txt" 2>&1
cat "$work/work.txt" | grep -E '^BM_|Run on|CPU' || true

echo
python3 bench/report.py table "$work" "$presses" "$secs"
echo "(raw data in $work)"
