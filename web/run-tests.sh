#!/usr/bin/env bash
# Tests of the browser operator client: unit tests in node (jsdom) and end-to-end tests
# in headless Chromium against a private mosquitto (WebSocket listener + http_dir) on
# free loopback ports, with a stand-in controller and with the real one (ZANTHCtrl -S and
# the pneumatic simulator from $ZANTH_BUILD_DIR, default build/asan). Installs what is
# missing. Exits non-zero on any failure, a missing controller build included
# (ZANTH_WEB_REQUIRE_STACK=0 skips the real-stack tests instead).
# Screenshots and process logs go to $ZANTH_WEB_ARTIFACTS (default web/test-results).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"

need_apt=()
command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1 || need_apt+=(chromium)
{ command -v mosquitto >/dev/null 2>&1 || [ -x /usr/sbin/mosquitto ]; } || need_apt+=(mosquitto)
command -v mosquitto_passwd >/dev/null 2>&1 || need_apt+=(mosquitto)
if [ "${#need_apt[@]}" -gt 0 ]; then
  echo "run-tests: installing ${need_apt[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

export ZANTH_BUILD_DIR="${ZANTH_BUILD_DIR:-$here/../build/asan}"
export ZANTH_WEB_REQUIRE_STACK="${ZANTH_WEB_REQUIRE_STACK:-1}"
if [ "$ZANTH_WEB_REQUIRE_STACK" = 1 ]; then
  for bin in src/supervisor/ZANTHCtrl tools/pneusim/zanth-pneusim; do
    if [ ! -x "$ZANTH_BUILD_DIR/$bin" ]; then
      echo "run-tests: $ZANTH_BUILD_DIR/$bin is missing: build it (cmake --build $ZANTH_BUILD_DIR --target ZANTHCtrl zanth-pneusim)" \
        "or set ZANTH_BUILD_DIR; ZANTH_WEB_REQUIRE_STACK=0 skips the real-stack tests" >&2
      exit 1
    fi
  done
fi

npm ci --no-audit --no-fund --loglevel=error
node scripts/build.mjs

# Each test file stops its broker, controller and simulator by pid; the pids are also
# noted here so that a test process that died cannot leave one running.
ZANTH_WEB_PIDDIR="$(mktemp -d /tmp/zanth-web-pids.XXXXXX)"
export ZANTH_WEB_PIDDIR
stop_noted() {  # stop_noted <file prefix> <name in its command line>
  local f pid
  for f in "$ZANTH_WEB_PIDDIR"/"$1"-*; do
    [ -e "$f" ] || continue
    pid="$(cat "$f")"
    if kill -0 "$pid" 2>/dev/null && grep -q "$2" "/proc/$pid/cmdline" 2>/dev/null; then
      kill "$pid"
      for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
      if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid"; fi
    fi
  done
}
cleanup() {
  stop_noted ctl ZANTHCtrl
  stop_noted sim zanth-pneusim
  stop_noted broker mosquitto
  rm -rf "$ZANTH_WEB_PIDDIR"
}
trap cleanup EXIT

status=0
node --test --test-concurrency=1 ../tests/web/unit/ ../tests/web/e2e/ || status=$?
exit "$status"
