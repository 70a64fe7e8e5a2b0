#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) in build/fuzz (or $ZANTH_FUZZ_BUILD) and
# runs each for the given seconds (default 60): bash scripts/fuzz.sh [seconds] [target ...]
# Each target starts from its seed corpus in fuzz/corpus/<target> (read only) and grows a
# working corpus in <build>/corpus/<target>; a finding is written to
# <build>/artifacts/<target>-* and ends that target's run. Keep a fixed finding in
# fuzz/corpus/<target> so the test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang

seconds="${1:-60}"
shift || true
all=(ccp_frame ccp_svc ui_command ui_render nmea sim_datagram config_file sim_control sim_scenario)
targets=("$@")
b="${ZANTH_FUZZ_BUILD:-build/fuzz}"
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

CC=clang CXX=clang++ cmake -S . -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZANTH_SANITIZE="address;undefined" -DZANTH_FUZZ=ON -DZANTH_BUILD_TESTS=OFF >/dev/null
cmake --build "$b" -j"${ZANTH_FUZZ_JOBS:-4}" --target zanth_fuzzers

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$b/artifacts"
failed=0
for t in "${targets[@]}"; do
  mkdir -p "$b/corpus/$t"
  log="$b/$t.log"
  echo "== $t ($seconds s)"
  # Standard output of the code under test is closed (-close_fd_mask=1); findings go to stderr.
  if "$b/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
      -artifact_prefix="$b/artifacts/$t-" "$b/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E "^Done [0-9]+ runs" "$log" || tail -1 "$log"
    grep -E "cov: [0-9]+" "$log" | tail -1 | sed -E 's/.*(cov: [0-9]+ ft: [0-9]+ corp: [^ ]+).*/\1/'
  else
    failed=1
    echo "   FINDING in $t: see $log and $b/artifacts/$t-*"
    grep -E "ERROR|SUMMARY|deadly signal|runtime error" "$log" | head -5 || true
  fi
done
exit $failed
