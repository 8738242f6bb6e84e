#!/usr/bin/env bash
# aarch64_build.sh -- every source of the tree (programs, tests, benchmarks) compiled for
# 64-bit ARM with clang and Debian's cross packages (libc6-dev-arm64-cross,
# libstdc++-12-dev-arm64-cross). The libraries' headers are the build machine's; SDL's
# configuration header, which Debian keeps per processor, is lent from it, without the
# x86 intrinsics header it names.
# usage: aarch64_build.sh BUILD_DIR   (a build tree configured with compile commands)
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json" >&2; exit 1; }
extra=()
host_sdl=$(ls /usr/include/*-linux-gnu/SDL2/_real_SDL_config.h 2>/dev/null | head -n 1 || true)
if [ ! -e /usr/include/aarch64-linux-gnu/SDL2/_real_SDL_config.h ] && [ -n "$host_sdl" ]; then
    mkdir -p "$scratch/include/SDL2"
    grep -v '^#define HAVE_IMMINTRIN_H' "$host_sdl" >"$scratch/include/SDL2/_real_SDL_config.h"
    extra=("-idirafter" "$scratch/include")
fi
mkdir "$scratch/objects"
echo "+ clang --target=aarch64-linux-gnu: every compile command of $build"
# Every object must be one for AArch64 (ELF machine 183, b7 00 little-endian).
cmake -DCOMMANDS="$build/compile_commands.json" -DTARGET=aarch64-linux-gnu -DMACHINE=b700 \
      -DEXTRA="$(IFS=';'; echo "${extra[*]}")" -DOBJECTS="$scratch/objects" \
      -P "$(dirname "$0")/compile_for_target.cmake"
