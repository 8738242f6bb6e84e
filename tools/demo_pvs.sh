#!/usr/bin/env bash
# demo_pvs.sh -- the PVS tour: draws a demo race as PNG frames, encodes it with pvsenc, plays it in vidorn, exports an MP4
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/build/bin"
for tool in pvsdemo pvsenc vidorn pvsexport; do
  if [ ! -x "$bin/$tool" ]; then
    echo "demo_pvs: $bin/$tool is missing; build first (cmake -S . -B build -G Ninja && cmake --build build)" >&2
    exit 1
  fi
done
command -v ffmpeg >/dev/null || { echo "demo_pvs: ffmpeg is needed to make the MP4" >&2; exit 1; }

# What the tour makes is kept here; vidorn finds its files under ../tracks/NAME/.
out="$root/build/demo_pvs"
rm -rf "$out"
mkdir -p "$out/frames" "$out/work" "$out/tracks/demo" "$out/snapshots"

step() { printf '\n==== %s\n' "$1"; }
show() {
  printf '\n$ %s\n' "$*"
  "$@"
}

step "Drawing a race as 48 PNG frames: a camera pan over hills, a road scrolling towards the viewer, a car and a ball"
show "$bin/pvsdemo" race "$out/frames" 48
ls "$out/frames" | sed -n '1p;$p'

step "Encoding them with pvsenc (8 x 8 cells)"
show "$bin/pvsenc" "$out/tracks/demo/race.pvs" "$out/frames"
printf 'PNG frames: %d bytes; PVS file: %d bytes\n' "$(cat "$out"/frames/*.png | wc -c)" "$(stat -c %s "$out/tracks/demo/race.pvs")"

step "Playing it in vidorn for 6 seconds (keys 1: 100 ms a frame, H: no hold at the end, then X)"
if [ -z "${DISPLAY:-}" ]; then
  echo "(no display: vidorn runs headless; the screen at the end is kept as a PNG snapshot)"
fi
status=0
# One key at a time: vidorn drops the keys that arrive together with one it acts on.
(cd "$out/work" && { printf '1'; sleep 0.5; printf 'h'; sleep 5.5; printf 'x'; sleep 2; } |
  VGA_SNAPSHOT_DIR="$out/snapshots" VGA_SNAPSHOT=leave "$bin/vidorn" demo) || status=$?
# vidorn ends with status 1 after X, as the original viewer does.
[ "$status" -eq 1 ] || { echo "demo_pvs: vidorn ended with status $status" >&2; exit 1; }
ls "$out/snapshots"/*.png

step "Exporting it to an MP4 with pvsexport --rgb - | ffmpeg"
"$bin/pvsexport" "$out/tracks/demo/race.pvs" --rgb - |
  ffmpeg -loglevel error -y -f rawvideo -pixel_format rgb24 -video_size 320x200 -framerate 12 -i - \
    -vf scale=640:400:flags=neighbor -pix_fmt yuv420p "$out/race.mp4"
printf '%s: %d bytes\n' "$out/race.mp4" "$(stat -c %s "$out/race.mp4")"

printf '\nKept in %s: frames/, tracks/demo/race.pvs, snapshots/, race.mp4\n' "$out"
