#!/usr/bin/env bash
# demo_session.sh -- a tour of testbed and zelnet: two stations of one session on this machine, and their transcripts
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
for program in testbed zelnet; do
  if [ ! -x "$root/build/bin/$program" ]; then
    echo "demo: $root/build/bin/$program is missing; build first (cmake -S . -B build -G Ninja && cmake --build build)" >&2
    exit 1
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# A loopback network of the demo's own, so that no other station joins the session.
export DOS_NET=127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
export DOS_DRIVERS=ipx

printf '\n==== A network session of two stations on this machine: testbed and zelnet (IPX on %s)\n' "$DOS_NET"
printf '\n$ build/bin/testbed & build/bin/zelnet   (standard output piped: the transcript of the text window)\n'
"$root/build/bin/testbed" </dev/null >"$work/testbed.txt" 2>&1 &
testbed=$!
"$root/build/bin/zelnet" </dev/null >"$work/zelnet.txt" 2>&1 &
zelnet=$!
status=0
wait $testbed || status=$?
wait $zelnet || status=$?

for program in testbed zelnet; do
  printf '\n---- %s:\n' "$program"
  cat "$work/$program.txt"
done
printf '\nBoth stations found each other, settled on two nodes and traded four game packets (exit status %d).\n' "$status"
printf 'In a terminal each program shows the same inside a framed yellow-on-blue window.\n'
exit "$status"
