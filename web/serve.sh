#!/usr/bin/env bash
# Serves the operator page: installs what is missing, builds the page bundle (dist/) when
# it is older than its sources and runs the demo broker (WebSocket listener with http_dir)
# in the foreground.
# Ports: ZANTH_MQTT_PORT (default 1883), ZANTH_WS_PORT (default 9001).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"

if ! command -v mosquitto >/dev/null 2>&1 && [ ! -x /usr/sbin/mosquitto ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mosquitto
fi
MOSQUITTO="$(command -v mosquitto || echo /usr/sbin/mosquitto)"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund
fi
# The page is served from dist/, the bundle the build makes (run.sh has made it already).
if [ ! -f dist/index.html ] || [ -n "$(find public scripts/build.mjs package-lock.json -newer dist/index.html -print -quit)" ]; then
  node scripts/build.mjs
fi

mqtt_port="${ZANTH_MQTT_PORT:-1883}"
ws_port="${ZANTH_WS_PORT:-9001}"
conf="$here/mosquitto.conf"
if [ "$mqtt_port" != 1883 ] || [ "$ws_port" != 9001 ]; then
  conf="$(mktemp /tmp/zanth-web-mosquitto.XXXXXX.conf)"
  sed -e "s/^listener 1883 /listener $mqtt_port /" -e "s/^listener 9001 /listener $ws_port /" \
      "$here/mosquitto.conf" > "$conf"
fi
echo "Operator page: http://127.0.0.1:${ws_port}/   (controller broker: 127.0.0.1:${mqtt_port})"
exec "$MOSQUITTO" -c "$conf"
