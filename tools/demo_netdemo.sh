#!/usr/bin/env bash
# demo_netdemo.sh -- two netdemo stations on this machine find each other and trade a message each way
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
netdemo="$root/build/bin/netdemo"
if [ ! -x "$netdemo" ]; then
  echo "demo: $netdemo is missing; build first (cmake -S . -B build -G Ninja && cmake --build build)" >&2
  exit 1
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# A loopback network of their own, so that other stations on this machine stay out.
export DOS_NET=127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).1

printf '\n==== netdemo: two stations on %s (each in its own folder, with the sample vanrel.ini)\n' "$DOS_NET"
declare -A keys
for s in a b; do
  mkdir "$work/$s"
  cp "$root/netdemo/vanrel.ini" "$work/$s/"
  mkfifo "$work/$s/keys"
  exec {fd}<>"$work/$s/keys"   # held open: the station's keyboard never runs dry
  keys[$s]=$fd
  (cd "$work/$s" && exec "$netdemo" <keys >screen 2>&1) &
  pids+=($!)
done

wait_for() {  # STATION TEXT: at most 30 s
  for _ in $(seq 300); do
    grep -qF -- "$2" "$work/$1/screen" && return 0
    sleep 0.1
  done
  echo "demo: station $1 never showed '$2'" >&2
  cat "$work/$1/screen" >&2
  exit 1
}
press() { printf '%s' "$2" >&"${keys[$1]}"; }

wait_for a "(S)end to station, (Q)uit"
wait_for b "(S)end to station, (Q)uit"
press a s
wait_for a "Enter Message :"
press a $'Hello from station a!\n'
wait_for b "Hello from station a!"
press b S
wait_for b "Enter Message :"
press b $'Hello back from station b.\n'
wait_for a "Hello back from station b."
press a q
press b Q
for p in "${pids[@]}"; do wait "$p"; done
pids=()

for s in a b; do
  printf '\n---- screen of station %s (keys: %s)\n' "$s" "$([ $s = a ] && echo 's, a line, q' || echo 'S, a line, Q')"
  cat "$work/$s/screen"
done
echo
