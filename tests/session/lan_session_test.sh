#!/usr/bin/env bash
# lan_session_test.sh -- testbed and zelnet on two "machines" of a LAN: two network namespaces joined
# by a veth pair, one setting each (DOS_NET: the broadcast address on A, the interface
# name on B). Both must settle on two nodes and trade their four packets, over IPX and
# over NetBIOS. Skipped (77) where user and network namespaces are not allowed.
#   lan_session_test.sh BIN_DIR
set -u
bin=$1

if [ "${LAN_TEST_INSIDE:-}" = "" ]; then
    command -v unshare >/dev/null && command -v ip >/dev/null || exit 77
    unshare -rn true 2>/dev/null || exit 77
    LAN_TEST_INSIDE=1 exec timeout 150 unshare -rn bash "$0" "$@"
fi

# Inside the first namespace ("machine A").
ip link set lo up
out=$(mktemp -d)
status=0
round=0
for drivers in ipx netbios; do
    round=$((round + 1))
    a_if=sa$round b_if=sb$round subnet=10.8.$round
    ip link add $a_if type veth peer name $b_if 2>/dev/null || exit 77
    ip addr add $subnet.1/24 brd + dev $a_if
    ip link set $a_if up
    rm -f "$out/b.ready"
    unshare -n bash -c "
        touch '$out/b.ready'
        for i in \$(seq 200); do ip link show $b_if >/dev/null 2>&1 && break; sleep 0.05; done
        ip link set lo up
        ip addr add $subnet.2/24 brd + dev $b_if
        ip link set $b_if up
        DOS_NET=$b_if DOS_DRIVERS=$drivers '$bin/zelnet' </dev/null > '$out/b.txt' 2>&1
        echo \$? > '$out/b.rc'" &
    b=$!
    for i in $(seq 200); do [ -e "$out/b.ready" ] && break; sleep 0.05; done
    ip link set $b_if netns "$b"
    sleep 0.3
    DOS_NET=$subnet.255 DOS_DRIVERS=$drivers "$bin/testbed" </dev/null > "$out/a.txt" 2>&1
    a_rc=$?
    wait "$b"
    b_rc=$(cat "$out/b.rc" 2>/dev/null || echo missing)
    echo "== $drivers: testbed on A exit $a_rc, zelnet on B exit $b_rc"
    cat "$out/a.txt" "$out/b.txt"
    if [ "$a_rc" != 0 ] || [ "$b_rc" != 0 ]; then status=1; fi
    for side in a b; do
        [ "$(grep -o "Packet [ 0-9][0-9] Rx'd" "$out/$side.txt" | wc -l)" -eq 4 ] || status=1
        grep -q 'Inserting new node in list @  1$' "$out/$side.txt" || status=1
    done
done
rm -rf "$out"
exit $status
