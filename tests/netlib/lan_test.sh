#!/usr/bin/env bash
# Two "machines" on a LAN: two network namespaces joined by a veth pair, each running
# one netprobe with the one setting DOS_NET (the broadcast address on one side, the
# interface name on the other). Both must find each other and exchange blocks, over
# IPX and over NetBIOS. In the first round A's address is added without a broadcast
# address, as "ip addr add" does when not asked for one. Skipped (77) where user and network namespaces are not allowed.
#   lan_test.sh NETPROBE
set -u
probe=$1

. "$(dirname "$0")/../lib/lan.sh"
lan_enter 120 "$@"

# Inside the first namespace ("machine A").
out=$(mktemp -d)
status=0
round=0
for drivers in ipx netbios; do
    # A fresh cable and subnet each round: the old pair goes away with B's namespace,
    # in its own time.
    round=$((round + 1))
    subnet=10.9.$round
    if [ $round = 1 ]; then brd=; else brd="brd +"; fi
    lan_start_b "$out" va$round vb$round $subnet "$brd" "DOS_NET=vb$round DOS_DRIVERS=$drivers '$probe' 2 --timeout 20"
    DOS_NET=$subnet.255 DOS_DRIVERS=$drivers "$probe" 2 --timeout 20 > "$out/a.txt" 2>&1
    a_rc=$?
    lan_wait_b "$out"
    echo "== $drivers: A exit $a_rc, B exit $lan_b_rc"
    cat "$out/a.txt" "$out/b.txt"
    if [ "$a_rc" != 0 ] || [ "$lan_b_rc" != 0 ]; then status=1; fi
    # Both must have seen the other's address on the LAN, not loopback.
    for side in a b; do
        grep -q "active nodes 2" "$out/$side.txt" || status=1
        grep -q "address \(00000000\)\?0a09" "$out/$side.txt" || status=1
    done
done
rm -rf "$out"
exit $status
