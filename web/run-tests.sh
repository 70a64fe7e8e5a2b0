#!/usr/bin/env bash
# Tests of the browser operator client: unit tests in node (jsdom) and end-to-end tests
# in headless Chromium against a private mosquitto (WebSocket listener + http_dir) on
# free loopback ports. Installs what is missing. Exits non-zero on any failure.
# Screenshots go to $ZANTH_WEB_ARTIFACTS (default web/test-results).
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

npm ci --no-audit --no-fund --loglevel=error
node scripts/vendor.mjs

# Each test file stops its broker by pid; the pids are also noted here so that a test
# process that died cannot leave one running.
ZANTH_WEB_PIDDIR="$(mktemp -d /tmp/zanth-web-pids.XXXXXX)"
export ZANTH_WEB_PIDDIR
cleanup() {
  for f in "$ZANTH_WEB_PIDDIR"/broker-*; do
    [ -e "$f" ] || continue
    pid="$(cat "$f")"
    if kill -0 "$pid" 2>/dev/null && grep -q mosquitto "/proc/$pid/cmdline" 2>/dev/null; then kill "$pid"; fi
  done
  rm -rf "$ZANTH_WEB_PIDDIR"
}
trap cleanup EXIT

status=0
node --test --test-concurrency=1 ../tests/web/unit/ ../tests/web/e2e/ || status=$?
exit "$status"
