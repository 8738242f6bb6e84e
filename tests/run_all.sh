#!/usr/bin/env bash
# Builds and runs every test: a plain build, a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (with the fuzz harnesses run briefly), and a
# ThreadSanitizer build of the tests labelled "tsan", all with warnings as errors; then
# the Debian package (built, checked by lintian, unpacked and run) and every source
# compiled for 64-bit ARM.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

cmake -S . -B build -G Ninja -DWERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DWERROR=ON -DSANITIZE=address,undefined -DFUZZ=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DWERROR=ON -DSANITIZE=thread
cmake --build build-tsan -j "$jobs"
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan

JOBS=$jobs tests/package/deb_test.sh build-deb
tests/cross/aarch64_build.sh build
