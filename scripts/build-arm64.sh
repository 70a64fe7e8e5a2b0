#!/usr/bin/env bash
# Builds a Release tree for the board (aarch64) with Debian's cross compiler. Installs what is
# missing first: the arm64 architecture in dpkg, crossbuild-essential-arm64, the arm64 builds
# of the libraries the controller links (and libstdc++6:arm64, so that programs run under
# emulation with one glibc) and of the test framework, and qemu-user-static (the build runs
# the test programs once to list their tests).
#   ZANTH_ARM64_BUILD_DIR  build tree (default build/arm64)
#   ZANTH_ARM64_TESTS      ON (default) also builds the unit tests; OFF: programs only
#   ZANTH_JOBS             parallel jobs (default: number of cores)
# Arguments, when given, are the targets to build (default: everything).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ZANTH_ARM64_BUILD_DIR:-build/arm64}"
tests="${ZANTH_ARM64_TESTS:-ON}"
jobs="${ZANTH_JOBS:-$(nproc)}"

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "== adding the arm64 architecture to dpkg"
  $sudo dpkg --add-architecture arm64
  updated=0
else
  updated=1
fi
packages=(cmake ninja-build pkg-config crossbuild-essential-arm64 qemu-user-static libstdc++6:arm64
          libmosquitto-dev:arm64 libcjson-dev:arm64 libsqlite3-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ] || [ "$updated" -eq 0 ]; then
  # Other sources without arm64 indexes make update complain; the Debian archive is what counts.
  $sudo apt-get update -qq || true
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  if ! $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    echo "build-arm64: could not install ${missing[*]}; the Debian archive must offer arm64 packages" \
      "(check /etc/apt/sources.list.d for an Architectures: line that leaves arm64 out)" >&2
    exit 1
  fi
fi

# -O2 as Debian builds its packages (GCC 12 at -O3 reports false -Wrestrict overlaps in string code).
release_flags="-O2 -DNDEBUG"
echo "== configure ($build, Release, tests $tests)"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-aarch64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$release_flags" -DCMAKE_CXX_FLAGS_RELEASE="$release_flags" \
  -DZANTH_BUILD_TESTS="$tests" -DZANTH_SANITIZE= >/dev/null
echo "== build"
if [ $# -gt 0 ]; then
  cmake --build "$build" -j"$jobs" --target "$@"
else
  cmake --build "$build" -j"$jobs"
fi
file "$build/src/supervisor/ZANTHCtrl" 2>/dev/null || true
echo "build-arm64: $(cat "$build/zanth_version.txt") in $build"
