#!/usr/bin/env bash
# lan_session_test.sh -- testbed and zelnet on two "machines" of a LAN: two network namespaces joined
# by a veth pair, one setting each (DOS_NET: the broadcast address on A, the interface
# name on B). Both must settle on two nodes and trade their four packets, over IPX and
# over NetBIOS. Skipped (77) where user and network namespaces are not allowed.
#   lan_session_test.sh BIN_DIR
set -u
bin=$1

. "$(dirname "$0")/../lib/lan.sh"
lan_enter 150 "$@"

# Inside the first namespace ("machine A").
out=$(mktemp -d)
status=0
round=0
for drivers in ipx netbios; do
    round=$((round + 1))
    subnet=10.8.$round
    lan_start_b "$out" sa$round sb$round $subnet "brd +" "DOS_NET=sb$round DOS_DRIVERS=$drivers '$bin/zelnet' </dev/null"
    sleep 0.3
    DOS_NET=$subnet.255 DOS_DRIVERS=$drivers "$bin/testbed" </dev/null > "$out/a.txt" 2>&1
    a_rc=$?
    lan_wait_b "$out"
    echo "== $drivers: testbed on A exit $a_rc, zelnet on B exit $lan_b_rc"
    cat "$out/a.txt" "$out/b.txt"
    if [ "$a_rc" != 0 ] || [ "$lan_b_rc" != 0 ]; then status=1; fi
    for side in a b; do
        [ "$(grep -o "Packet [ 0-9][0-9] Rx'd" "$out/$side.txt" | wc -l)" -eq 4 ] || status=1
        grep -q 'Inserting new node in list @  1$' "$out/$side.txt" || status=1
    done
done
rm -rf "$out"
exit $status
