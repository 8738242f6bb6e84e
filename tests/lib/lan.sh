# lan.sh -- sourced by the tests that put stations on two "machines" of a LAN: two
# network namespaces joined by a veth pair. The caller's own namespace is machine A.

# Runs the calling script again in a user and network namespace of its own, for at most
# SECONDS; inside it, brings up the loopback interface and returns. Exits 77 (skipped)
# where such namespaces are not allowed.
# usage: lan_enter SECONDS "$@"
lan_enter() {
    local seconds=$1
    shift
    if [ "${LAN_TEST_INSIDE:-}" = "" ]; then
        command -v unshare >/dev/null && command -v ip >/dev/null || exit 77
        unshare -rn true 2>/dev/null || exit 77
        LAN_TEST_INSIDE=1 exec timeout "$seconds" unshare -rn bash "$0" "$@"
    fi
    ip link set lo up
}

# Lays a fresh cable from A_IF (here, SUBNET.1/24) to B_IF, and starts machine B in a
# namespace of its own with SUBNET.2/24 on its end, running the shell command COMMAND in
# the background: its output goes to OUT/b.txt and its status to OUT/b.rc, and its process
# is $lan_b. ADDR_OPTIONS are given to A's "ip addr add" ("brd +", or nothing for an
# address without a broadcast address).
# usage: lan_start_b OUT A_IF B_IF SUBNET ADDR_OPTIONS COMMAND
lan_start_b() {
    local out=$1 a_if=$2 b_if=$3 subnet=$4 addr_options=$5 command=$6
    ip link add "$a_if" type veth peer name "$b_if" 2>/dev/null || exit 77
    # shellcheck disable=SC2086 # the options are words
    ip addr add "$subnet.1/24" $addr_options dev "$a_if"
    ip link set "$a_if" up
    rm -f "$out/b.ready"
    unshare -n bash -c "
        touch '$out/b.ready'
        for i in \$(seq 200); do ip link show $b_if >/dev/null 2>&1 && break; sleep 0.05; done
        ip link set lo up
        ip addr add $subnet.2/24 brd + dev $b_if
        ip link set $b_if up
        $command > '$out/b.txt' 2>&1
        echo \$? > '$out/b.rc'" &
    lan_b=$!
    # Only once B runs in its own namespace may its end of the cable move there.
    for _ in $(seq 200); do [ -e "$out/b.ready" ] && break; sleep 0.05; done
    ip link set "$b_if" netns "$lan_b"
}

# Waits for machine B; its status goes to $lan_b_rc.
# usage: lan_wait_b OUT
lan_wait_b() {
    wait "$lan_b"
    lan_b_rc=$(cat "$1/b.rc" 2>/dev/null || echo missing)
}
