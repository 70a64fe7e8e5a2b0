#!/usr/bin/env bash
# The board build under emulation: builds the aarch64 tree (scripts/build-arm64.sh), runs the
# unit tests of the modules that need no broker and no browser under qemu-user, makes the arm64
# package (lintian without errors), then one real-process check with the packaged programs: the
# arm64 ZANTHCtrl -S against the native simulator over UDP, answered service-tool queries (its
# identity carries this build's revision), SIGTERM -> exit 0.
# Not part of scripts/test.sh (too slow for its budget); .ci/run calls it with ZANTH_CI_ARM64=1.
#   ZANTH_ARM64_BUILD_DIR  aarch64 tree (default build/arm64)
#   ZANTH_HOST_BUILD_DIR   native tree for the simulator (default build/arm64-host)
#   ZANTH_JOBS             parallel build jobs and test programs (default: number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ZANTH_ARM64_BUILD_DIR:-build/arm64}"
host="${ZANTH_HOST_BUILD_DIR:-build/arm64-host}"
jobs="${ZANTH_JOBS:-$(nproc)}"
t0=$(date +%s)

# Unit tests that need no broker, no browser and no second program of the aarch64 build (there
# is no binfmt registration here, so a test cannot start one).
unit_tests=(common_tests common_concurrency_tests oplog_tests oplog_concurrency_tests hw_tests
  hw_concurrency_tests engine_library_test engine_exec_test engine_model_test engine_concurrency_test
  periph_gps_tests periph_iio_tests periph_diagdump_tests periph_concurrency_tests
  telemetry_frame_tests telemetry_link_tests telemetry_svc_tests ui_aparm_test ui_json_parse_test
  ui_render_test ui_uifunc_test ui_screen_sweep_test supervisor_tests pneusim_tests
  proc_sct_test proc_scenario_test proc_vent_test proc_sct_cont_test proc_sct_appsen_test
  proc_sct_srvstab_test proc_sct_emerg_test proc_sct_whole_test)

echo "== aarch64 build"
ZANTH_ARM64_BUILD_DIR="$build" ZANTH_ARM64_TESTS=ON bash scripts/build-arm64.sh \
  ZANTHCtrl ccp "${unit_tests[@]}"
t_build=$(date +%s)
echo "== native simulator"
cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DZANTH_BUILD_TESTS=OFF -DZANTH_SANITIZE= >/dev/null
cmake --build "$host" -j"$jobs" --target zanth-pneusim >/dev/null

qemu=(qemu-aarch64-static)  # multiarch loader and libraries; see cmake/toolchain-aarch64.cmake
logs="$(mktemp -d "${TMPDIR:-/tmp}/zanth-arm64.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$logs"
}
trap cleanup EXIT

echo "== unit tests under qemu-aarch64 (${#unit_tests[@]} programs, $jobs at a time)"
t_units0=$(date +%s)
present=()
for name in "${unit_tests[@]}"; do
  bin=$(find "$build/tests" -type f -name "$name" -perm -u+x | head -n 1)
  if [ -z "$bin" ]; then
    echo "test-arm64: $name was not built" >&2
    exit 1
  fi
  present+=("$bin")
done
export QEMU_CMD="${qemu[*]}" LOGS="$logs"
printf '%s\n' "${present[@]}" | xargs -P "$jobs" -I{} bash -c '
  name=$(basename "{}"); start=$(date +%s)
  if (cd "$(dirname "{}")" && timeout -k 10 900 $QEMU_CMD "./$name" >"$LOGS/$name.log" 2>&1); then r=ok; else r=FAILED; fi
  echo "$r $name $(( $(date +%s) - start ))s"; [ "$r" = ok ]' | tee "$logs/summary" || true
# Emulation runs several times slower than the board and the host is shared: a program that
# failed gets one more run on its own, and its first failure is shown either way.
for f in $(awk '/^FAILED/ {print $2}' "$logs/summary"); do
  bin=$(printf '%s\n' "${present[@]}" | grep "/$f\$")
  mv "$logs/$f.log" "$logs/$f.first.log"
  if (cd "$(dirname "$bin")" && timeout -k 10 900 "${qemu[@]}" "./$f" >"$logs/$f.log" 2>&1); then
    echo "test-arm64: $f passed when run again alone; its first run:"
    grep -E '^\[  FAILED  \]|Failure$' -A4 "$logs/$f.first.log" | head -n 30
    sed -i "s/^FAILED $f /ok $f (second run) /" "$logs/summary"
  fi
done
failed=$(grep -c '^FAILED' "$logs/summary" || true)
passed=$(grep -c '^ok' "$logs/summary" || true)
units_ok=1
if [ "$failed" -ne 0 ] || [ "$passed" -ne "${#present[@]}" ]; then
  units_ok=0
  for f in $(awk '/^FAILED/ {print $2}' "$logs/summary"); do
    echo "---- $f"; grep -E '^\[  FAILED  \]|Failure$' -A4 "$logs/$f.log" | head -n 60
  done
  echo "test-arm64: $failed of ${#present[@]} test programs failed under emulation (the real-process check still runs)" >&2
fi
cases=$(cat "$logs"/*.log | awk '/^\[  PASSED  \] [0-9]+ tests?\./ {n += $4} END {print n + 0}')
t_units=$(date +%s)

echo "== arm64 package"
# The programs as they go to the board: stripped, from the package.
bash scripts/package.sh arm64 --build-dir "$build" --out "$logs/pkg" --allow-missing-vendor
deb=$(ls "$logs"/pkg/zanthctrl_*_arm64.deb)
if command -v lintian >/dev/null 2>&1; then
  if lintian --allow-root "$deb" | grep '^E: '; then
    echo "test-arm64: lintian reports errors in $deb" >&2
    exit 1
  fi
fi
dpkg-deb -x "$deb" "$logs/pkgroot"
t_pkg=$(date +%s)

echo "== real process: the packaged arm64 ZANTHCtrl -S against the native simulator"
free_port() {  # a loopback port that was free a moment ago
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1]=="udp" else socket.SOCK_STREAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"
}
root="$logs/root"
mkdir -p "$root/opt/QMB/Config" "$root/opt/QMB/Logs" "$root/opt/QMB/DumpFiles"
sim_port=$(free_port udp)
ccp_port=$(free_port udp)
mqtt_port=$(free_port tcp)  # nothing listens there: the controller must cope
"$host/tools/pneusim/zanth-pneusim" --no-stdin --port "$sim_port" --control-port 0 >"$logs/sim.out" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
ZANTH_ROOT="$root" ZANTH_SIM_PORT="$sim_port" ZANTH_CCP_PORT="$ccp_port" ZANTH_MQTT_PORT="$mqtt_port" \
  "${qemu[@]}" "$logs/pkgroot/usr/sbin/ZANTHCtrl" -S >"$logs/ctrl.out" 2>&1 &
ctrl_pid=$!
pids+=("$ctrl_pid")
ccp() { "${qemu[@]}" "$logs/pkgroot/usr/bin/zanth-ccp" -H 127.0.0.1 -p "$ccp_port" -t 2000 "$1" 2>&1 || true; }
fail() {
  echo "test-arm64: $1" >&2
  echo "---- controller output"; tail -n 40 "$logs/ctrl.out"
  exit 1
}
linked=""
for _ in $(seq 1 60); do
  if ccp 6 | grep -q 'State 3(Active)'; then linked=1; break; fi
  sleep 0.5
done
[ -n "$linked" ] || fail "the simulator link never became active"
revision=$(sed -n 's/^#define ZANTH_SW_REVISION "\(.*\)"$/\1/p' "$build/generated/zanth_version.h")
ident=$(ccp 0)
case "$ident" in
  *"R2600:62840-$revision"*) echo "identity: $ident" ;;
  *) fail "identity '$ident' does not carry revision $revision" ;;
esac
status=$(ccp 1,S)
case "$status" in *"ZANTH Status"*) echo "status: $status" ;; *) fail "no status report: '$status'" ;; esac
ccp 2 | grep -Eq 'BP[^\r]*[0-9]+\.[0-9]+ *psi' || fail "no pressure readings from the simulator"
kill -TERM "$ctrl_pid"
rc=0
wait "$ctrl_pid" || rc=$?
[ "$rc" -eq 0 ] || fail "ZANTHCtrl exit code $rc after SIGTERM"
kill -TERM "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
pids=()
t_end=$(date +%s)
echo "times: build $((t_build - t0)) s, unit tests $((t_units - t_units0)) s, package $((t_pkg - t_units)) s," \
  "real process $((t_end - t_pkg)) s, total $((t_end - t0)) s"
if [ "$units_ok" = 1 ]; then
  echo "== arm64: $passed test programs ($cases cases) and the real-process check passed under emulation"
else
  echo "== arm64: the real-process check passed; $failed of ${#present[@]} test programs FAILED (above)" >&2
  exit 1
fi
