#!/usr/bin/env bash
# Two "machines" on a LAN: two network namespaces joined by a veth pair, each running
# one netprobe with the one setting DOS_NET (the broadcast address on one side, the
# interface name on the other). Both must find each other and exchange blocks, over
# IPX and over NetBIOS. In the first round A's address is added without a broadcast
# address, as "ip addr add" does when not asked for one. Skipped (77) where user and network namespaces are not allowed.
#   lan_test.sh NETPROBE
set -u
probe=$1

if [ "${LAN_TEST_INSIDE:-}" = "" ]; then
    command -v unshare >/dev/null && command -v ip >/dev/null || exit 77
    unshare -rn true 2>/dev/null || exit 77
    LAN_TEST_INSIDE=1 exec timeout 120 unshare -rn bash "$0" "$@"
fi

# Inside the first namespace ("machine A").
ip link set lo up
out=$(mktemp -d)
status=0
round=0
for drivers in ipx netbios; do
    # A fresh cable and subnet each round: the old pair goes away with B's namespace,
    # in its own time.
    round=$((round + 1))
    a_if=va$round b_if=vb$round subnet=10.9.$round
    ip link add $a_if type veth peer name $b_if 2>/dev/null || exit 77
    if [ $round = 1 ]; then ip addr add $subnet.1/24 dev $a_if; else ip addr add $subnet.1/24 brd + dev $a_if; fi
    ip link set $a_if up
    # "Machine B": its own namespace, waiting for its end of the cable.
    rm -f "$out/b.ready"
    unshare -n bash -c "
        touch '$out/b.ready'
        for i in \$(seq 200); do ip link show $b_if >/dev/null 2>&1 && break; sleep 0.05; done
        ip link set lo up
        ip addr add $subnet.2/24 brd + dev $b_if
        ip link set $b_if up
        DOS_NET=$b_if DOS_DRIVERS=$drivers '$probe' 2 --timeout 20 > '$out/b.txt' 2>&1
        echo \$? > '$out/b.rc'" &
    b=$!
    # Only once B runs in its own namespace may its end of the cable move there.
    for i in $(seq 200); do [ -e "$out/b.ready" ] && break; sleep 0.05; done
    ip link set $b_if netns "$b"
    DOS_NET=$subnet.255 DOS_DRIVERS=$drivers "$probe" 2 --timeout 20 > "$out/a.txt" 2>&1
    a_rc=$?
    wait "$b"
    b_rc=$(cat "$out/b.rc" 2>/dev/null || echo missing)
    echo "== $drivers: A exit $a_rc, B exit $b_rc"
    cat "$out/a.txt" "$out/b.txt"
    if [ "$a_rc" != 0 ] || [ "$b_rc" != 0 ]; then status=1; fi
    # Both must have seen the other's address on the LAN, not loopback.
    for side in a b; do
        grep -q "active nodes 2" "$out/$side.txt" || status=1
        grep -q "address \(00000000\)\?0a09" "$out/$side.txt" || status=1
    done
done
rm -rf "$out"
exit $status
