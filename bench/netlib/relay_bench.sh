#!/usr/bin/env bash
# relay_bench.sh -- blocks per second between two stations through a relay server
# (dosbox, headless, in a network namespace of its own), beside datagrams per second
# between two plain clients of the same relay, in the same run.
# usage: bench/netlib/relay_bench.sh [NETLIB_BENCH [SECONDS [ROUNDS]]]
#   (default build/bin/netlib_bench, 2 s windows, 3 rounds)
set -u
here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-$here/../../build/bin/netlib_bench}
bench=$(realpath "$bench")
if [ "${RELAY_BENCH_INSIDE:-}" = "" ]; then
    command -v dosbox >/dev/null || { echo "relay_bench: needs dosbox (apt-get install dosbox)"; exit 1; }
    RELAY_BENCH_INSIDE=1 exec timeout 600 unshare -rn bash "$0" "$bench" "${@:2}"
fi
ip link set lo up
dir=$(mktemp -d)
source "$here/../../tests/netlib/relay_server.sh"
trap 'relay_stop; rm -rf "$dir"' EXIT
relay_start "$dir" 19900 || exit 1
DOS_IPX_SERVER=127.0.0.1:19900 "$bench" "${2:-2}" "${3:-3}"
