#!/usr/bin/env bash
# Builds the Debian package zanthctrl_<version>_<arch>.deb: the controller, the service tool
# (installed as zanth-ccp), the systemd units, the board broker's configuration and ACL, and
# the operator page. The version is the build tree's (git describe at configure time), the
# same text the identity record's software revision comes from.
#   bash scripts/package.sh [amd64|arm64] [--build-dir DIR] [--out DIR] [--allow-missing-vendor]
#                           [--version-suffix S] [--fast]
# amd64 (default) builds a Release tree in build/pkg-amd64; arm64 uses scripts/build-arm64.sh
# (build/arm64). --build-dir packages the programs of an existing tree instead of building.
# --allow-missing-vendor packages the page without its vendored browser libraries when they
# are absent (tests of the packaging itself); a release always has them. --version-suffix
# appends S to the version and --fast compresses quickly (upgrade tests of the packaging).
set -euo pipefail
cd "$(dirname "$0")/.."
src="$PWD"

arch=amd64
build=""
out="$src/build/packages"
allow_missing_vendor=0
suffix=""
compress=(-Zxz)
while [ $# -gt 0 ]; do
  case "$1" in
    amd64 | arm64) arch="$1" ;;
    --build-dir) build="$2"; shift ;;
    --out) out="$2"; shift ;;
    --allow-missing-vendor) allow_missing_vendor=1 ;;
    --version-suffix) suffix="$2"; shift ;;
    --fast) compress=(-Zgzip -z1) ;;
    *) echo "usage: package.sh [amd64|arm64] [--build-dir DIR] [--out DIR] [--allow-missing-vendor]" \
         "[--version-suffix S] [--fast]" >&2; exit 2 ;;
  esac
  shift
done
jobs="${ZANTH_JOBS:-$(nproc)}"
case "$arch" in
  amd64) triplet=x86_64-linux-gnu ;;
  arm64) triplet=aarch64-linux-gnu ;;
esac

if [ -z "$build" ]; then
  if [ "$arch" = arm64 ]; then
    build="$src/build/arm64"
    ZANTH_ARM64_BUILD_DIR="$build" bash scripts/build-arm64.sh ZANTHCtrl ccp
  else
    build="$src/build/pkg-amd64"
    bash scripts/deps.sh
    echo "== configure ($build, Release)"
    # -O2 as for the board (scripts/build-arm64.sh).
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
      -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DZANTH_BUILD_TESTS=OFF -DZANTH_SANITIZE= >/dev/null
    cmake --build "$build" -j"$jobs" --target ZANTHCtrl ccp
  fi
fi
build="$(cd "$build" && pwd)"
ctrl="$build/src/supervisor/ZANTHCtrl"
tool="$build/tools/ccp/ccp"
for f in "$ctrl" "$tool" "$build/zanth_version.txt"; do
  [ -e "$f" ] || { echo "package.sh: $f is missing; build the tree first" >&2; exit 1; }
done
version="$(cat "$build/zanth_version.txt")$suffix"
machine=$(od -An -tx1 -j18 -N2 "$ctrl" | tr -d ' \n')
case "$arch:$machine" in
  amd64:3e00 | arm64:b700) ;;
  *) echo "package.sh: $ctrl is not an $arch program (ELF machine $machine)" >&2; exit 1 ;;
esac

stage="$(mktemp -d "${TMPDIR:-/tmp}/zanthctrl-pkg.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
root="$stage/root"
install -d "$root/DEBIAN" "$root/usr/sbin" "$root/usr/bin" "$root/usr/lib/zanthctrl" \
  "$root/lib/systemd/system" "$root/etc/zanthctrl" "$root/usr/share/zanthctrl" "$root/usr/share/doc/zanthctrl"

strip_tool=strip
command -v "$triplet-strip" >/dev/null 2>&1 && strip_tool="$triplet-strip"
install -m 0755 "$ctrl" "$root/usr/sbin/ZANTHCtrl"
install -m 0755 "$tool" "$root/usr/bin/zanth-ccp"
for b in "$root/usr/sbin/ZANTHCtrl" "$root/usr/bin/zanth-ccp"; do
  "$strip_tool" --remove-section=.comment --remove-section=.note --strip-unneeded "$b"
done
install -m 0755 packaging/restart-backoff "$root/usr/lib/zanthctrl/restart-backoff"
install -m 0644 packaging/zanthctrl.service packaging/zanthctrl-broker.service "$root/lib/systemd/system/"
# The board broker's configuration and its ACLs as in the source tree (postinst links the ACLs
# to the board paths the configuration names).
install -m 0644 config/mosquitto-board.conf "$root/etc/zanthctrl/mosquitto-board.conf"
for acl in config/mosquitto-board*.acl; do
  install -m 0644 "$acl" "$root/etc/zanthctrl/"
done

# The operator page: the tracked files plus the vendored browser libraries (fetched with npm as
# scripts/run.sh does when they are missing and npm is at hand).
if [ ! -f web/public/vendor/mqtt.min.js ] && [ "$allow_missing_vendor" = 0 ] && command -v npm >/dev/null 2>&1; then
  echo "== operator page: vendored browser libraries"
  (cd web && npm ci --no-audit --no-fund --loglevel=error && node scripts/vendor.mjs)
fi
# The page as the demo serves it: one bundled file (it opens at once from the broker's http_dir);
# the tracked files when the bundler is not at hand.
if [ "$allow_missing_vendor" = 0 ] && [ -d web/node_modules/esbuild ] && command -v node >/dev/null 2>&1; then
  echo "== operator page: bundle"
  # The bundle inlines the libraries (the build stops if one is missing).
  ZANTH_WEB_DIST="$root/usr/share/zanthctrl/web" node web/scripts/build.mjs --quiet
else
  cp -R web/public "$root/usr/share/zanthctrl/web"
  for lib in mqtt.min.js purify.min.js uPlot.iife.min.js uPlot.min.css; do
    if [ ! -f "$root/usr/share/zanthctrl/web/vendor/$lib" ]; then
      if [ "$allow_missing_vendor" = 1 ]; then
        echo "package.sh: web/public/vendor/$lib missing (allowed for this package)" >&2
      else
        echo "package.sh: web/public/vendor/$lib is missing: run (cd web && npm ci && node scripts/vendor.mjs)" >&2
        exit 1
      fi
    fi
  done
fi
find "$root/usr/share/zanthctrl/web" -type d -exec chmod 0755 {} +
find "$root/usr/share/zanthctrl/web" -type f -exec chmod 0644 {} +

install -m 0644 README.md "$root/usr/share/doc/zanthctrl/README.md"
install -m 0644 packaging/debian/copyright "$root/usr/share/doc/zanthctrl/copyright"
{
  echo "zanthctrl ($version) unstable; urgency=medium"
  echo
  echo "  * Build of $(git -C "$src" describe --always --dirty 2>/dev/null || echo "$version")."
  echo
  echo " -- ZANTH developers <zanth-dev@example.com>  $(date -R -u -d "@${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)}")"
} | gzip -9n > "$root/usr/share/doc/zanthctrl/changelog.gz"
chmod 0644 "$root/usr/share/doc/zanthctrl/changelog.gz"

# Shared-library dependencies of the two programs, as dpkg computes them.
mkdir -p "$stage/shlibs/debian"
printf 'Source: zanthctrl\n\nPackage: zanthctrl\nArchitecture: any\n' > "$stage/shlibs/debian/control"
depends=$(cd "$stage/shlibs" && DEB_HOST_ARCH="$arch" DEB_HOST_MULTIARCH="$triplet" \
  dpkg-shlibdeps -O -l"/usr/lib/$triplet" "$root/usr/sbin/ZANTHCtrl" "$root/usr/bin/zanth-ccp" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
depends="$depends, mosquitto (>= 2.0)"

size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@SIZE@|$size|" -e "s|@DEPENDS@|$depends|" \
  packaging/debian/control.in > "$root/DEBIAN/control"
(cd "$root" && find etc -type f -printf '/%p\n' | sort) > "$root/DEBIAN/conffiles"
install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm "$root/DEBIAN/"
(cd "$root" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/conffiles" "$root/DEBIAN/md5sums"

mkdir -p "$out"
deb="$out/zanthctrl_${version}_${arch}.deb"
dpkg-deb --root-owner-group "${compress[@]}" --build "$root" "$deb" >/dev/null
echo "package.sh: $deb"
