#!/usr/bin/env bash
# Fast simulation figures: at each time scale the scan period in simulated time and the
# controller's CPU, then the end-to-end single car test path at rising scales, all on two
# cores. Not part of the test command.
#   bash bench/scale.sh [--seconds S] [--scales "10 25"] [--e2e-scales "10 25 35 50"]
#                       [--cpus 0,1] [--build DIR]
# Needs mosquitto, python3, taskset and, for the scan timing, perf (root) or strace.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=30
scales="10 25"
e2e_scales="10 25 35 50"
cpus=0,1
build=build/bench-scale
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) secs="$2"; shift 2 ;;
    --scales) scales="$2"; shift 2 ;;
    --e2e-scales) e2e_scales="$2"; shift 2 ;;
    --cpus) cpus="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) echo "usage: $0 [--seconds S] [--scales LIST] [--e2e-scales LIST] [--cpus LIST] [--build DIR]" >&2; exit 2 ;;
  esac
done

# Release as the board runs it (-O2, see bench/README.md), with the end-to-end test.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DZANTH_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target ZANTHCtrl zanth-pneusim ccp proc_e2e_test >/dev/null

ctrl_bin="$build/src/supervisor/ZANTHCtrl"
sim_bin="$build/tools/pneusim/zanth-pneusim"
ccp_bin="$build/tools/ccp/ccp"
e2e_bin="$build/tests/procedures/proc_e2e_test"
on_cpus=(taskset -c "$cpus")
work="$(mktemp -d /tmp/zanth-bench-scale.XXXXXX)"

broker_pid="" sim_pid="" ctrl_pid="" trace_pid=""
source bench/stop_pid.sh
stop_stack() {
  stop_pid "$trace_pid" 5
  stop_pid "$ctrl_pid" 15
  stop_pid "$sim_pid" 5
  stop_pid "$broker_pid" 5
  trace_pid="" ctrl_pid="" sim_pid="" broker_pid=""
}
trap stop_stack EXIT
trap 'exit 130' INT TERM

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
clk=$(getconf CLK_TCK)

# ---- scan period and CPU, the stack at rest with the simulator link active
for x in $scales; do
  dir="$work/x$x"
  root="$dir/root"
  mkdir -p "$root/opt/QMB/Config" "$root/opt/QMB/Logs" "$root/opt/QMB/DumpFiles"
  read -r mqtt_port sim_port ccp_port < <(python3 bench/report.py ports)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$mqtt_port" >"$dir/mosquitto.conf"
  "${on_cpus[@]}" mosquitto -c "$dir/mosquitto.conf" >/dev/null 2>&1 &
  broker_pid=$!
  "${on_cpus[@]}" "$sim_bin" --no-stdin --port "$sim_port" --control-port -1 --time-scale "$x" >"$dir/pneusim.out" 2>&1 &
  sim_pid=$!
  ZANTH_ROOT="$root" ZANTH_MQTT_PORT="$mqtt_port" ZANTH_SIM_PORT="$sim_port" ZANTH_CCP_PORT="$ccp_port" \
    "${on_cpus[@]}" "$ctrl_bin" -S --time-scale "$x" >"$dir/ctrl.out" 2>&1 &
  ctrl_pid=$!
  ccp() { "$ccp_bin" -H 127.0.0.1 -p "$ccp_port" -t 2000 "$1" 2>&1 || true; }
  for ((i = 0; i < 100; i++)); do
    [[ "$(ccp 6)" == *"State 3(Active)"* ]] && break
    sleep 0.2
  done
  [[ "$(ccp 6)" == *"State 3(Active)"* ]] || { echo "x$x: controller did not come up; see $dir" >&2; exit 1; }
  tid_of() { sed -n "s/.* $1: Subsystem thread created, TID=\([0-9]*\).*/\1/p" "$root/opt/QMB/Logs/ZANTH_OpLog.txt" | tail -1; }
  scan_tid="$(tid_of ZANTHLib)"
  engine_tid="$(tid_of ENGINE)"  # traced too, so each line names its thread
  echo "== x$x: scan timing and CPU (${secs} s) =="
  if command -v perf >/dev/null && { [[ "$(id -u)" == 0 ]] || (($(cat /proc/sys/kernel/perf_event_paranoid) <= -1)); }; then
    tracer=perf
    perf trace -t "$scan_tid,$engine_tid" -e futex,clock_nanosleep -o "$dir/trace.txt" >/dev/null 2>&1 &
  else
    tracer=strace
    strace -ttt -T -e trace=futex,clock_nanosleep -p "$scan_tid" -p "$engine_tid" -o "$dir/trace.txt" >/dev/null 2>&1 &
  fi
  trace_pid=$!
  c0=$(cpu_ticks "$ctrl_pid")
  t0=$(date +%s.%N)
  sleep "$secs"
  c1=$(cpu_ticks "$ctrl_pid")
  t1=$(date +%s.%N)
  kill -INT "$trace_pid" 2>/dev/null || true
  wait "$trace_pid" 2>/dev/null || true
  trace_pid=""
  echo "$x $tracer $scan_tid $c0 $c1 $t0 $t1 $clk" >"$dir/meta.txt"
  stop_stack
done

# ---- the end-to-end path (quit and vent, then a good car to the continuation pop-up)
run=0
for x in $e2e_scales; do
  run=$((run + 1))  # a scale may be listed more than once
  dir="$work/e2e-$run-x$x"
  mkdir -p "$dir"
  echo "== x$x: end-to-end path on cpus $cpus =="
  t0=$(date +%s.%N)
  ZANTH_E2E_TIME_SCALE="$x" "${on_cpus[@]}" "$e2e_bin" --gtest_filter='*QuitThatVents*' >"$dir/test.out" 2>&1 &
  test_pid=$!
  # The controller's CPU: sampled while it runs, the last sample is the figure.
  : >"$dir/cpu.txt"
  while kill -0 "$test_pid" 2>/dev/null; do
    for p in $(pgrep -P "$test_pid" -x ZANTHCtrl || true); do
      echo "$(date +%s.%N) $p $(cpu_ticks "$p")" >>"$dir/cpu.txt"
    done
    sleep 0.5
  done
  rc=0
  wait "$test_pid" || rc=$?
  t1=$(date +%s.%N)
  echo "$x $rc $t0 $t1 $clk" >"$dir/meta.txt"
  grep -E '^\[ +(OK|FAILED) +\]' "$dir/test.out" | head -1 || true
done

echo
python3 bench/report.py scale "$work"
echo "(raw data in $work)"
