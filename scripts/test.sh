#!/usr/bin/env bash
# Runs every test: the full build under AddressSanitizer and UndefinedBehaviorSanitizer, then
# the concurrency set under ThreadSanitizer, then the browser client's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

echo "== build (ASan+UBSan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZANTH_SANITIZE="address;undefined" >/dev/null
cmake --build build/asan -j"$jobs"
echo "== tests (ASan+UBSan)"
ctest --test-dir build/asan -j"$jobs" --output-on-failure --timeout 600 | tee -a "$summary"

echo "== build (TSan, concurrency set)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZANTH_SANITIZE=thread -DZANTH_TSAN_ONLY=ON >/dev/null
cmake --build build/tsan -j"$jobs" --target zanth_tsan_tests
echo "== tests (TSan)"
# Newer kernels randomise more address bits than this TSan runtime maps; run without ASLR.
tsan_run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  tsan_run=(setarch "$(uname -m)" -R)
fi
"${tsan_run[@]}" ctest --test-dir build/tsan -j"$jobs" --output-on-failure --timeout 600 | tee -a "$summary"

if [ -x web/run-tests.sh ] || [ -f web/run-tests.sh ]; then
  echo "== browser client tests"
  bash web/run-tests.sh | tee -a "$summary"
fi
passed=$(awk '/tests passed, 0 tests failed out of/ {n += $NF} /^# pass / {n += $3} END {print n + 0}' "$summary")
echo "== all tests passed"
echo "tests: $passed passed, 0 failed"
