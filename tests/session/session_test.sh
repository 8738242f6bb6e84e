#!/usr/bin/env bash
# session_test.sh -- testbed and zelnet as stations in separate processes on a private loopback network.
# usage: session_test.sh BIN_DIR MODE [TRANSPORT STATIONS]
#   mix ipx|netbios N  N stations, testbed and zelnet in turn: each ends with status 0 after
#                      four "Packet %2d Rx'd" lines, and they agree on the node numbers
#                      (see late_station for the one exception the protocol allows)
#   nonet              no driver loaded: "Failed to detect Network", status 0, nothing sent
#   lone               a lone station ended by a key, during discovery and in the packet wait
#   ninth              a ninth station: all report the failed check after a key, status 0
#   counting           what each variant counts toward settling, beside a sender of game packets
set -u
bin=$1 mode=$2

export DOS_NET=127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
export DOS_DRIVERS=ipx
dir=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$dir"/*.out; do echo "== $f"; cat "$f"; done; exit 1; }

program_for() { if [ $(($1 % 2)) -eq 1 ]; then echo testbed; else echo zelnet; fi; }
packet_lines() { grep -o "Packet [ 0-9][0-9] Rx'd" "$1" | wc -l; }

# Starts station I (program P) with keys KEYS after DELAY seconds (no keys: none ever come).
start_station() {
    local i=$1 p=$2 delay=${3:-} keys=${4:-}
    if [ -n "$keys" ]; then
        (sleep "$delay"; printf '%s' "$keys") | "$bin/$p" >"$dir/$i.out" 2>&1 &
    else
        "$bin/$p" </dev/null >"$dir/$i.out" 2>&1 &
    fi
    pids+=($!)
}

# Starts stations 1 to N, testbed and zelnet in turn, at one instant: each waits at the
# opening of a FIFO until it is opened for writing, so that a session starts as close to
# together as processes allow. A station whose socket opens after the others' first
# announcements still learns them a cycle late (see late_station).
start_together() {
    local gate=$dir/gate
    mkfifo "$gate"
    for i in $(seq 1 "$1"); do
        (exec 3<"$gate"; exec "$bin/$(program_for "$i")" 3<&-) </dev/null >"$dir/$i.out" 2>&1 &
        pids+=($!)
    done
    sleep 0.3
    exec 4>"$gate"
    sleep 0.2
    exec 4>&-
}

# A station that settled only after the others had sent their game packets has dropped
# them in its discovery (the protocol sends nothing twice) and, with three
# stations or more, the others finish without it. It must then give up after the silence
# limit, with status 0, having received nothing. This happens when one station missed
# the first announcements of the others (its socket opened after they were sent) and a
# late count change restarted its counter after the others had stopped announcing.
late_station() {
    [ "$stations" -ge 3 ] && [ "$(packet_lines "$1")" -eq 0 ] &&
        grep -q '^No game packet for 30 seconds: giving up.$' "$1"
}

# Waits for every station started; fails on any status but 0. At most LIMIT seconds.
wait_stations() {
    local limit=$1 start=$SECONDS
    for i in "${!pids[@]}"; do
        while kill -0 "${pids[$i]}" 2>/dev/null; do
            [ $((SECONDS - start)) -lt "$limit" ] || fail "station $((i + 1)) still running after $limit s"
            sleep 0.2
        done
        wait "${pids[$i]}" || fail "station $((i + 1)) ended with status $?"
    done
    pids=()
}

case $mode in
mix)
    transport=$3 stations=$4
    export DOS_DRIVERS=$transport
    name=IPX
    [ "$transport" = netbios ] && name=NetBIOS
    start_together "$stations"
    wait_stations 60
    declare -A node_of
    late=0
    for i in $(seq 1 "$stations"); do
        f=$dir/$i.out
        grep -q "^$name Network Detected$" "$f" || fail "station $i: no '$name Network Detected'"
        if [ "$(packet_lines "$f")" -ne 4 ]; then
            late_station "$f" || fail "station $i printed $(packet_lines "$f") packet lines"
            late=$((late + 1))
        fi
        grep -q "Inserting new node in list @  $((stations - 1))$" "$f" || fail "station $i did not fill slot $((stations - 1))"
        # Every station sends to every node but its own: the one it leaves out is its number.
        targets=$(grep -o 'Sending to *[0-9]*' "$f" | awk '{print $3}' | sort -un | tr '\n' ' ')
        own=
        for k in $(seq 0 $((stations - 1))); do [[ " $targets" == *" $k "* ]] || own="$own$k"; done
        [ "$(echo "$targets" | wc -w)" -eq $((stations - 1)) ] && [ -n "$own" ] ||
            fail "station $i sent to nodes '$targets'"
        [ -z "${node_of[$own]:-}" ] || fail "stations ${node_of[$own]} and $i both are node $own"
        node_of[$own]=$i
    done
    if [ "$(program_for 1)" = testbed ]; then
        grep -q '^putting my address in$' "$dir/1.out" || fail "testbed's diagnostics missing"
        grep -q 'MaxNodeChangeCount [0-9]' "$dir/1.out" || fail "testbed's counter missing"
    fi
    [ "$stations" -lt 2 ] || ! grep -q 'putting my address in\|MaxNodeChangeCount\|updating node' "$dir/2.out" ||
        fail "zelnet printed testbed's diagnostics"
    [ "$late" -lt "$stations" ] && [ "$late" -le 1 ] || fail "$late stations settled too late"
    echo "$stations stations over $transport settled, agreed on nodes 0 to $((stations - 1)) and traded four packets" \
        "(late stations: $late)"
    ;;
nonet)
    DOS_DRIVERS=ipx "$bin/sessionpeer" listen 4 >"$dir/listen.out" 2>&1 &
    listener=$!
    sleep 0.5
    start=$SECONDS
    DOS_DRIVERS=none "$bin/testbed" </dev/null >"$dir/1.out" 2>&1 || fail "status $?"
    DOS_DRIVERS=none "$bin/zelnet" </dev/null >"$dir/2.out" 2>&1 || fail "status $?"
    [ $((SECONDS - start)) -lt 5 ] || fail "took $((SECONDS - start)) s"
    for i in 1 2; do
        [ "$(cat "$dir/$i.out")" = "Failed to detect Network" ] || fail "station $i printed something else"
    done
    wait $listener
    grep -q '^heard 0 init and 0 other packets$' "$dir/listen.out" || fail "something was sent"
    echo "no network: both programs said so and ended with status 0, nothing sent"
    ;;
lone)
    "$bin/sessionpeer" listen 14 >"$dir/listen.out" 2>&1 &
    listener=$!
    sleep 0.5
    # A key during discovery.
    start=$SECONDS
    (sleep 2; printf k) | "$bin/zelnet" >"$dir/1.out" 2>&1
    status=$?
    [ $status -eq 0 ] || fail "zelnet ended with status $status"
    [ $((SECONDS - start)) -lt 5 ] || fail "the key did not end zelnet's discovery"
    grep -q "^\*#£\(\*#\)*\*$" "$dir/1.out" || fail "zelnet was not in discovery"
    ! grep -q 'Sending to\|Packet' "$dir/1.out" || fail "zelnet went on after the key"
    # A lone station settles on its own announcements, then waits for game packets until a key.
    start=$SECONDS
    (sleep 9; printf k) | "$bin/testbed" >"$dir/2.out" 2>&1
    status=$?
    [ $status -eq 0 ] || fail "testbed ended with status $status"
    [ $((SECONDS - start)) -lt 13 ] || fail "the key did not end testbed's wait"
    grep -q 'MaxNodeChangeCount 11$' "$dir/2.out" || fail "testbed did not settle alone"
    ! grep -q 'Sending to\|Packet' "$dir/2.out" || fail "testbed sent or received game packets"
    wait $listener
    grep -q '^heard [1-9][0-9]* init and 0 other packets$' "$dir/listen.out" || fail "game packets were sent"
    ! grep -q '^init node [1-9]\|knows [^1]' "$dir/listen.out" || fail "a lone station knew others"
    echo "lone stations: a key ended discovery and the packet wait, status 0, no game packets"
    ;;
ninth)
    # The ninth station starts first and hears eight stations in its first cycle: its
    # table is full before the last address. It is gone before it announces itself a
    # second time, so the eight (which started after its first announcement) go on.
    start_station 9 zelnet 4 k
    sleep 0.15
    for i in $(seq 1 8); do start_station "$i" "$(program_for "$i")"; done
    wait_stations 60
    report=$(sed -n '/^ASSERTION FAILED -- Prog. Aborted$/,$p' "$dir/9.out")
    [[ "$report" =~ ^"ASSERTION FAILED -- Prog. Aborted"$'\n'"FILE :zelnet.cpp LINE: "[0-9]+$'\n'" EXPRESSION: False"$'\n'" Goodbye."$ ]] ||
        fail "the ninth station did not report"
    grep -q 'Inserting new node in list @  7' "$dir/9.out" || fail "the ninth station's list was not full"
    completed=0
    for i in $(seq 1 8); do
        # On a loaded machine a station may still hear the ninth and report too.
        if [ "$(packet_lines "$dir/$i.out")" -eq 4 ]; then
            completed=$((completed + 1))
        else
            grep -q '^ EXPRESSION: False$\|^No game packet for' "$dir/$i.out" || fail "station $i neither completed nor reported"
        fi
    done
    echo "a ninth station reported the failed check after the key, status 0; $completed of the eight completed"
    ;;
counting)
    # Game packets from node 0 by broadcast, 40 a second: no station announces them.
    for p in testbed zelnet; do
        "$bin/sessionpeer" send 4 0 2 3 480 25 >/dev/null 2>&1 &
        sender=$!
        pids+=($sender)
        sleep 0.3
        "$bin/$p" </dev/null >"$dir/$p.out" 2>&1 || fail "$p ended with status $?"
        kill $sender 2>/dev/null
        wait $sender 2>/dev/null
        pids=()
        stars=$(sed -n '1,/Sending to\|Packet/p' "$dir/$p.out" | tr -cd '*' | wc -c)
        [ "$(packet_lines "$dir/$p.out")" -eq 4 ] || fail "$p did not take the sender's packets after settling"
        grep -q "Packet  3 Rx'd" "$dir/$p.out" || fail "$p: packet number"
        eval "${p}_stars=$stars"
    done
    # testbed counts every drained packet: the sender's packets settle it at once.
    [ "$testbed_stars" -le 3 ] || fail "testbed needed $testbed_stars cycles"
    grep -q '!' "$dir/testbed.out" || fail "testbed did not mark the dropped packets"
    # zelnet counts init packets only: its own, one a cycle: eleven cycles.
    [ "$zelnet_stars" -ge 11 ] || fail "zelnet settled after $zelnet_stars cycles"
    ! grep -q '!' "$dir/zelnet.out" || fail "zelnet marked dropped packets"
    echo "testbed settled after $testbed_stars cycles, zelnet after $zelnet_stars, beside 40 game packets a second"
    ;;
*)
    echo "unknown mode $mode"
    exit 2
    ;;
esac
