#!/usr/bin/env bash
# netprobe_test.sh -- stations as netprobe processes on a private loopback network.
# usage: netprobe_test.sh NETPROBE ipx|netbios N each|broadcast|key
#   each, broadcast: N stations find each other, agree on node numbers (the greatest
#                    address is node 0) and every one hears every other one (with
#                    broadcast, itself too).
#   key:             a key pressed during the search ends it with FALSE, and the key
#                    is still there for the program to read.
#   settings:        a bad setting is reported once (both drivers read it), naming the
#                    setting and its value.
set -u
probe=$1 transport=$2 stations=$3 mode=$4

export DOS_DRIVERS=$transport
export DOS_NET=127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; for f in "$dir"/*.out; do echo "== $f"; cat "$f"; done; exit 1; }

if [ "$mode" = settings ]; then
    DOS_DRIVERS=ipx,netbios DOS_NET=no_such_net0 "$probe" 2 --timeout 2 >"$dir/net.out" 2>&1
    [ "$(grep -c 'DOS_NET=no_such_net0' "$dir/net.out")" = 1 ] || fail "DOS_NET not reported once"
    DOS_DRIVERS=ipx,netbios DOS_NET_STATIONS=lots "$probe" 1 --timeout 5 >"$dir/stations.out" 2>&1
    [ "$(grep -c 'DOS_NET_STATIONS=lots' "$dir/stations.out")" = 1 ] || fail "DOS_NET_STATIONS not reported once"
    grep -q '^heard every station' "$dir/stations.out" || fail "the default was not used"
    echo "each bad setting reported once"
    exit 0
fi

if [ "$mode" = key ]; then
    start=$SECONDS
    (sleep 2; printf x) | "$probe" "$stations" --timeout 30 >"$dir/key.out" 2>&1
    status=$?
    [ $status -eq 1 ] || fail "exit status $status, expected 1"
    [ $((SECONDS - start)) -lt 15 ] || fail "the key did not end the search"
    grep -q '^searching for 2 stations\.' "$dir/key.out" || fail "no search was running"
    grep -q 'search ended by a key; key still waiting: yes (120)' "$dir/key.out" || fail "key not left waiting"
    grep -q '^active nodes 1, console node 0' "$dir/key.out" || fail "node table after the search"
    echo "key ended the search after $((SECONDS - start)) s"
    exit 0
fi

flag=
[ "$mode" = broadcast ] && flag=--broadcast
pids=()
for i in $(seq 1 "$stations"); do
    "$probe" "$stations" --timeout 45 $flag </dev/null >"$dir/$i.out" 2>&1 &
    pids+=($!)
done
for i in $(seq 1 "$stations"); do
    wait "${pids[$((i - 1))]}" || fail "station $i exited with status $?"
done

# Each station's own view: "active nodes N, console node K, address A".
declare -A addr_of
for i in $(seq 1 "$stations"); do
    line=$(grep '^active nodes' "$dir/$i.out") || fail "station $i printed no node line"
    read -r _ _ n _ _ k _ a <<<"${line//,/}"
    [ "$n" = "$stations" ] || fail "station $i sees $n nodes"
    [ -z "${addr_of[$k]:-}" ] || fail "two stations are node $k"
    addr_of[$k]=$a
    grep -q '^network type' "$dir/$i.out" || fail "station $i did not print the network type"
    grep -q '^heard every station' "$dir/$i.out" || fail "station $i did not hear every station"
done
# Node numbers follow the addresses, greatest first.
for k in $(seq 0 $((stations - 2))); do
    [[ "${addr_of[$k]}" > "${addr_of[$((k + 1))]}" ]] || fail "node $k is not above node $((k + 1))"
done
# Every block names its sender by a number that every receiver maps to the same address.
for i in $(seq 1 "$stations"); do
    while read -r _ _ _ _ k _ a _; do
        [ "${addr_of[$k]:-}" = "${a%:}" ] || fail "station $i: node $k is ${addr_of[$k]:-nobody}, block says ${a%:}"
    done < <(grep '^block ' "$dir/$i.out")
    self=$(grep '^active nodes' "$dir/$i.out" | sed 's/.*console node \([0-9]*\),.*/\1/')
    heard=$(grep '^block ' "$dir/$i.out" | awk '{print $5}' | sort -u | wc -l)
    if [ "$mode" = broadcast ]; then
        [ "$heard" -eq "$stations" ] || fail "station $i heard $heard of $stations stations"
        grep -q "^block [0-9]* from node $self " "$dir/$i.out" || fail "station $i did not hear its own broadcast"
    else
        [ "$heard" -eq $((stations - 1)) ] || fail "station $i heard $heard stations"
        ! grep -q "^block [0-9]* from node $self " "$dir/$i.out" || fail "station $i heard itself"
    fi
done
echo "$stations stations over $transport ($mode) found each other and exchanged blocks"
