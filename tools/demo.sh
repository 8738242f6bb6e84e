#!/usr/bin/env bash
# demo.sh -- the main job: tavrix builds an SFX library from WAV samples, compresses it and splits it
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
tavrix="$root/build/bin/tavrix"
if [ ! -x "$tavrix" ]; then
  echo "demo: $tavrix is missing; build first (cmake -S . -B build -G Ninja && cmake --build build)" >&2
  exit 1
fi
command -v sox >/dev/null || { echo "demo: sox is needed to make the WAV samples" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

step() { printf '\n==== %s\n' "$1"; }
run() {
  printf '\n$ tavrix %s\n' "$*"
  "$tavrix" "$@"
}
listing() {
  printf '\n%s:\n' "$1"
  shift
  for f in "$@"; do printf '  %-14s %8d bytes\n' "$f" "$(stat -c %s "$f")"; done
}

step "Making four WAV samples with sox (8- and 16-bit, mono and stereo) in $work"
sox -D -n -r 22050 -b 16 -c 1 boom.wav   synth 0.40 brownnoise fade 0 0.40 0.35 pad 0.05 0.20
sox -D -n -r 22050 -b 8  -c 2 engine.wav synth 0.50 sawtooth 70-110 vol 0.6 pad 0 0.25
sox -D -n -r 22050 -b 16 -c 2 beep.wav   synth 0.15 sine 880 pad 0.10 0.30
sox -D -n -r 11025 -b 8  -c 1 click.wav  synth 0.02 square 1500 pad 0.20 0.20
listing "Samples" *.wav

step "Creating one SFX file per WAV sample, with run-length compression"
run '*.wav' -wav -rle
listing "SFX files" *.SFX

step "Appending them into one library, SOUNDS.SFX"
run '*.SFX' sounds -append -name:Demo_sound_library

step "Compressing the library again (the previous version is kept as SOUNDS.BAK)"
run sounds -compress

step "Splitting the library into one file per sample"
run sounds -split

listing "Files in the folder at the end" $(ls)
echo
"$root/tools/demo_pvs.sh"
"$root/tools/demo_session.sh"
"$root/tools/demo_netdemo.sh"
