#!/usr/bin/env bash
# Stations joined through a real IPX-over-UDP relay server: a DOS emulator (dosbox)
# started headless as the server, inside network namespaces of the test's own, with the
# stations as separate processes. Skipped (77) where namespaces are not allowed or no
# dosbox is installed.
# usage: relay_test.sh NETPROBE NETDRV_PEER MODE [ARG]
#   stations N [each|broadcast]  N netprobe stations find each other through the relay
#   restart     a station started again and again on one port keeps its node and its
#               place: 20 starts, more than the server's 16 places
#   missing     settings naming no usable relay give a clear error within the bound
#   ping        the relay's ping is answered by every station (not to all when it
#               comes from the broadcast node), and no control packet reaches a program
#   silent      a relay that stops answering mid-session is reported, and one started
#               again on the same port is rejoined
#   apart       two namespaces with no network between them (no broadcast reaches the
#               other) form one session through a relay in a third
#   session BIN_DIR  a session of three stations, testbed and zelnet (from BIN_DIR) in
#               turn, through the relay, as session_test.sh checks them on loopback
set -u
probe=$1 peer=$2 mode=$3 arg=${4:-}
port=19900

if [ "${RELAY_TEST_INSIDE:-}" = "" ]; then
    command -v dosbox >/dev/null && command -v unshare >/dev/null && command -v ip >/dev/null || exit 77
    unshare -rn true 2>/dev/null || exit 77
    RELAY_TEST_INSIDE=1 exec timeout 150 unshare -rn bash "$0" "$@"
fi

ip link set lo up
dir=$(mktemp -d)
source "$(dirname "$0")/relay_server.sh"
trap 'relay_stop; rm -rf "$dir"' EXIT
fail() {
    echo "FAIL: $*"
    for f in "$dir"/*.out; do [ -e "$f" ] && { echo "== $f"; cat "$f"; }; done
    exit 1
}

start_relay() { relay_start "$dir" $port || fail "the relay server did not start"; }

# Waits (at most 10 s) until FILE has a line matching PATTERN.
wait_for() {
    for _ in $(seq 100); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

export DOS_DRIVERS=ipx
case $mode in
stations)
    start_relay
    DOS_IPX_SERVER=127.0.0.1:$port "$(dirname "$0")/netprobe_test.sh" "$probe" ipx "$arg" "${5:-each}" ||
        fail "netprobe stations through the relay"
    ;;
restart)
    start_relay
    export DOS_IPX_SERVER=127.0.0.1:$port DOS_IPX_PORT=19500 DOS_NET_STATIONS=1
    first=
    for i in $(seq 20); do
        "$peer" ipx-hold 0 >"$dir/start.out" 2>&1 || fail "start $i: no node (a new place each time fills the server)"
        node=$(sed -n 's/^node //p' "$dir/start.out")
        [ -n "$first" ] || first=$node
        [ "$node" = "$first" ] || fail "start $i: node $node, first start $first"
    done
    [ "$first" = "7f0000014c2c" ] || fail "node $first is not 127.0.0.1 port 19500"
    # Still one place: the stations of a session reach it, and each block comes once.
    "$peer" ipx-hold 0 >/dev/null 2>&1
    unset DOS_NET_STATIONS
    "$probe" 2 --timeout 20 >"$dir/a.out" 2>&1 & a=$!
    DOS_IPX_PORT=19600 "$probe" 2 --timeout 20 >"$dir/b.out" 2>&1 || fail "second station"
    wait $a || fail "the restarted station's port"
    for s in a b; do
        dups=$(grep '^block ' "$dir/$s.out" | sort | uniq -d | wc -l)
        [ "$dups" = 0 ] || fail "station $s received blocks twice"
    done
    echo "20 starts on one port kept node $first"
    ;;
missing)
    # Nothing listens on the port: the clear error, within the 5 s bound.
    start=$(date +%s%N)
    DOS_IPX_SERVER=127.0.0.1:$port "$probe" 2 --timeout 30 >"$dir/missing.out" 2>&1 && fail "started without a relay"
    ms=$((($(date +%s%N) - start) / 1000000))
    [ $ms -lt 8000 ] || fail "the error took $ms ms"
    grep -q "^DOS_IPX_SERVER=127.0.0.1:$port: the relay server did not answer within 5 seconds" "$dir/missing.out" ||
        fail "no clear error"
    grep -q "cannot start the network (.*): no IPX or NetBIOS network" "$dir/missing.out" || fail "the library's error"
    [ "$(grep -c DOS_IPX_SERVER "$dir/missing.out")" = 1 ] || fail "the error is not said once"
    # Settings that name no relay are refused at once.
    while IFS='|' read -r value message; do
        DOS_IPX_SERVER=$value "$probe" 2 --timeout 30 >"$dir/setting.out" 2>&1 && fail "started with $value"
        grep -q "^DOS_IPX_SERVER=$value: $message" "$dir/setting.out" || fail "$value: no clear error"
    done <<'CASES'
127.0.0.1|not HOST:PORT
127.0.0.1:0|not HOST:PORT
127.0.0.1:70000|not HOST:PORT
:213|not HOST:PORT
127.0.0.1:21x|not HOST:PORT
no-such-relay.invalid:213|cannot find the host
CASES
    echo "no relay: error after $ms ms"
    ;;
ping)
    start_relay
    export DOS_IPX_SERVER=127.0.0.1:$port
    DOS_IPX_PORT=19500 "$peer" ipx-hold 4000 >"$dir/s1.out" 2>&1 & s1=$!
    DOS_IPX_PORT=19600 "$peer" ipx-hold 4000 >"$dir/s2.out" 2>&1 & s2=$!
    wait_for "$dir/s1.out" '^node' && wait_for "$dir/s2.out" '^node' || fail "the stations did not join"
    "$peer" relay-ping 127.0.0.1:$port 1500 >"$dir/ping.out" 2>&1 || fail "the pinger did not join"
    for s in s1 s2; do
        node=$(sed -n 's/^node //p' "$dir/$s.out")
        grep -q "^answer $node$" "$dir/ping.out" || fail "$s did not answer the ping"
        # A ping from the broadcast node is not answered to all.
        grep -q "^broadcast $node$" "$dir/ping.out" && fail "$s answered a ping to everyone"
    done
    # The relay's own client answers too: three answers, each once.
    [ "$(grep -c '^answer' "$dir/ping.out")" = 3 ] || fail "not three answers"
    wait $s1 || fail "station 1 ended with status $?"
    wait $s2 || fail "station 2 ended with status $?"
    for s in s1 s2; do
        grep -q "^control packets passed up 0$" "$dir/$s.out" || fail "$s passed a control packet up"
    done
    cat "$dir/ping.out"
    ;;
silent)
    start_relay
    export DOS_IPX_SERVER=127.0.0.1:$port
    "$peer" ipx-hold 20000 >"$dir/station.out" 2>&1 & station=$!
    wait_for "$dir/station.out" '^node' || fail "the station did not join"
    relay_stop
    start=$SECONDS
    wait_for "$dir/station.out" "relay server 127.0.0.1:$port has not answered for 6 seconds" ||
        fail "silence not reported"
    echo "silence reported after $((SECONDS - start)) s"
    start_relay
    wait_for "$dir/station.out" "relay server 127.0.0.1:$port answers again" || fail "not rejoined"
    # Rejoined: the new server knows the station (its ping is answered).
    "$peer" relay-ping 127.0.0.1:$port 1000 >"$dir/ping.out" 2>&1
    grep -q "^answer $(sed -n 's/^node //p' "$dir/station.out")$" "$dir/ping.out" || fail "the new server lacks the station"
    [ "$(grep -c 'answers again' "$dir/station.out")" = 1 ] || fail "said more than once"
    wait $station || fail "the station ended with status $?"
    ;;
apart)
    # This namespace holds the relay; A and B each get a cable (a veth pair) to it,
    # on subnets of their own, and no route to each other.
    start_relay
    pids=()
    for side in a b; do
        [ $side = a ] && net=10.21.1 || net=10.21.2
        ip link add r$side type veth peer name x$side || exit 77
        ip addr add $net.1/24 dev r$side
        ip link set r$side up
        rm -f "$dir/$side.ready"
        unshare -n bash -c "
            touch '$dir/$side.ready'
            for i in \$(seq 100); do ip link show x$side >/dev/null 2>&1 && break; sleep 0.05; done
            ip link set lo up
            ip addr add $net.2/24 dev x$side
            ip link set x$side up
            DOS_IPX_SERVER=$net.1:$port '$probe' 2 --timeout 25 >'$dir/$side.out' 2>&1
            echo \$? >'$dir/$side.rc'" &
        pids+=($!)
        for _ in $(seq 100); do [ -e "$dir/$side.ready" ] && break; sleep 0.05; done
        ip link set x$side netns $! || fail "namespace $side"
    done
    wait "${pids[@]}"
    for side in a b; do
        [ "$(cat "$dir/$side.rc" 2>/dev/null)" = 0 ] || fail "station $side"
        grep -q "^active nodes 2" "$dir/$side.out" || fail "station $side did not find the other"
        grep -q '^heard every station' "$dir/$side.out" || fail "station $side heard nobody"
    done
    grep -q "address 000000000a150102" "$dir/a.out" && grep -q "address 000000000a150202" "$dir/b.out" ||
        fail "nodes are not the namespaces' addresses"
    grep -q "from node . address 000000000a150202" "$dir/a.out" || fail "A did not hear B"
    echo "two namespaces joined through the relay"
    ;;
session)
    start_relay
    DOS_IPX_SERVER=127.0.0.1:$port "$(dirname "$0")/../session/session_test.sh" "$arg" mix ipx 3 ||
        fail "a session through the relay"
    ;;
*)
    exit 2
    ;;
esac
exit 0
