#!/usr/bin/env bash
# Test fixture: the amd64 package of this build tree and a second one a version later (the
# upgrade), uncompressed, without the vendored browser libraries when they are absent.
set -euo pipefail
src="$1" build="$2" out="$3"
rm -rf "$out"
mkdir -p "$out"
for suffix in "" "+upgrade"; do
  bash "$src/scripts/package.sh" amd64 --build-dir "$build" --out "$out" --allow-missing-vendor --fast \
    --version-suffix "$suffix"
done
