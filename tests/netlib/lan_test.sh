#!/usr/bin/env bash
# Two "machines" on a LAN: two network namespaces joined by a veth pair, each running
# one netprobe with the one setting DOS_NET (the broadcast address on one side, the
# interface name on the other). Both must find each other and exchange blocks, over
# IPX and over NetBIOS. Skipped (77) where user and network namespaces are not allowed.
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
for drivers in ipx netbios; do
    # A fresh cable each round: the pair goes away with B's namespace.
    for i in $(seq 100); do ip link show v0 >/dev/null 2>&1 || break; sleep 0.05; done
    ip link add v0 type veth peer name v1 2>/dev/null || exit 77
    ip addr add 10.9.0.1/24 brd + dev v0
    ip link set v0 up
    # "Machine B": its own namespace, waiting for its end of the cable.
    unshare -n bash -c "
        for i in \$(seq 100); do ip link show v1 >/dev/null 2>&1 && break; sleep 0.05; done
        ip link set lo up
        ip addr add 10.9.0.2/24 brd + dev v1
        ip link set v1 up
        DOS_NET=v1 DOS_DRIVERS=$drivers '$probe' 2 --timeout 20 > '$out/b.txt' 2>&1
        echo \$? > '$out/b.rc'" &
    b=$!
    for i in $(seq 100); do ip link set v1 netns "$b" 2>/dev/null && break; sleep 0.05; done
    DOS_NET=10.9.0.255 DOS_DRIVERS=$drivers "$probe" 2 --timeout 20 > "$out/a.txt" 2>&1
    a_rc=$?
    wait "$b"
    b_rc=$(cat "$out/b.rc" 2>/dev/null || echo missing)
    echo "== $drivers: A exit $a_rc, B exit $b_rc"
    cat "$out/a.txt" "$out/b.txt"
    if [ "$a_rc" != 0 ] || [ "$b_rc" != 0 ]; then status=1; fi
    # Both must have seen the other's address on the LAN, not loopback.
    grep -q "active nodes 2" "$out/a.txt" && grep -q "active nodes 2" "$out/b.txt" || status=1
done
rm -rf "$out"
exit $status
