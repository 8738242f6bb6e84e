#!/usr/bin/env bash
# deb_test.sh -- the Debian package: a build without the tests, with only Debian's
# hardening flags and warnings as errors, packed by cpack; its control data and
# contents shown, lintian's report shown (an error fails), then unpacked with
# dpkg-deb -x and every program run from the unpacked tree.
# usage: deb_test.sh BUILD_DIR   (run from anywhere; the tree is this script's)
set -euo pipefail
build=$(realpath -m "$1")
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
jobs=${JOBS:-$(nproc)}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF -DWERROR=ON \
      -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
cmake --build "$build" -j "$jobs"
rm -f "$build"/dostools_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/dostools_*.deb)

echo "+ dpkg-deb --info $deb"
dpkg-deb --info "$deb"
echo "+ dpkg-deb --contents $deb"
dpkg-deb --contents "$deb"
echo "+ lintian $deb"
status=0
lintian --fail-on error --display-info "$deb" >"$build/lintian.log" 2>&1 || status=$?
cat "$build/lintian.log"
[ "$status" -eq 0 ] || { echo "FAIL: lintian reports errors (status $status)"; exit 1; }
echo "lintian: $(grep -c '^E:' "$build/lintian.log" || true) errors, $(grep -c '^W:' "$build/lintian.log" || true) warnings"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/root"
echo "+ dpkg-deb -x: every program run from $scratch/root/usr"
"$here/run_installed.sh" "$scratch/root/usr" tavrix vidorn testbed zelnet netdemo netprobe pvsenc pvsexport pvsdemo
