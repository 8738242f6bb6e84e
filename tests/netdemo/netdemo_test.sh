#!/usr/bin/env bash
# netdemo_test.sh -- netdemo stations as separate processes on a private loopback network.
# usage: netdemo_test.sh NETDEMO PEER SAMPLE_INI ipx|netbios
# Keys go to each station through a named pipe that stays open, so that its input never
# ends; every wait is bounded.
set -u
netdemo=$1 peer=$2 sample=$3 transport=$4

export DOS_DRIVERS=$transport
export DOS_NET=127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
work=$(mktemp -d)
declare -A fd pid
cleanup() {
    for p in "${pid[@]}"; do kill "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL ($transport): $*"
    failures=$((failures + 1))
}
show() { sed 's/^/  | /' "$work/$1/out" "$work/$1/err"; }

# profile NAME [SED-SCRIPT]: a station folder holding the sample profile, edited.
profile() {
    mkdir -p "$work/$1"
    sed -e "${2:-}" "$sample" >"$work/$1/vanrel.ini"
}

# start NAME: runs netdemo in the station's folder, keys through the pipe "in".
start() {
    local d="$work/$1" f
    mkfifo "$d/in"
    exec {f}<>"$d/in"
    fd[$1]=$f
    (cd "$d" && exec "$netdemo" <in >out 2>err) &
    pid[$1]=$!
}
keys() { printf '%s' "$2" >&"${fd[$1]}"; }

# wait_for NAME TEXT: until the station's output holds TEXT (at most 20 s).
wait_for() {
    for _ in $(seq 200); do
        grep -qF -- "$2" "$work/$1/out" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "$1 never printed '$2'"
    show "$1"
    return 1
}

# ended NAME STATUS: the station ends (within 10 s) with that exit status.
ended() {
    local p=${pid[$1]}
    for _ in $(seq 100); do
        kill -0 "$p" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$p" 2>/dev/null; then
        fail "$1 is still running"
        show "$1"
        return 1
    fi
    wait "$p"
    local status=$?
    [ "$status" -eq "$2" ] || { fail "$1 ended with status $status, expected $2"; show "$1"; }
}

# The station's output after the demonstration's menu line.
after_menu() { sed -n '/^(S)end to station, (Q)uit$/,$p' "$work/$1/out" | tail -n +2; }

expect_text() {  # NAME WHAT EXPECTED GOT
    [ "$4" = "$3" ] || { fail "$1: $2"; diff <(printf '%s\n' "$3") <(printf '%s\n' "$4") | sed 's/^/  /'; }
}

# 1. No profile, a profile without RECORDDRV's DeviceDMA, and no network driver. The
#    network is not touched before the profile is read: an unusable network setting
#    would have brought a note from the driver.
mkdir -p "$work/none"
(cd "$work/none" && DOS_NET=no-such-network "$netdemo" </dev/null >out 2>err)
status=$?
expect_text none "output without a profile" "ERROR: Could not read VANREL.INI" "$(cat "$work/none/out")"
[ $status -eq 1 ] || fail "no profile: status $status"
[ ! -s "$work/none/err" ] || { fail "no profile: the network was touched"; show none; }

profile nodma
tac "$sample" | awk '!done && /^DeviceDMA/ { done = 1; next } 1' | tac >"$work/nodma/vanrel.ini"
grep -q '^\[RECORDDRV\]' "$work/nodma/vanrel.ini" && [ "$(grep -c '^DeviceDMA' "$work/nodma/vanrel.ini")" -eq 1 ] ||
    fail "could not make the profile without RECORDDRV's DeviceDMA"
(cd "$work/nodma" && DOS_NET=no-such-network "$netdemo" </dev/null >out 2>err)
status=$?
expect_text nodma "output without DeviceDMA" "ERROR: Could not read VANREL.INI" "$(cat "$work/nodma/out")"
[ $status -eq 1 ] || fail "no DeviceDMA: status $status"
[ ! -s "$work/nodma/err" ] || { fail "no DeviceDMA: the network was touched"; show nodma; }

profile nodriver
(cd "$work/nodriver" && DOS_DRIVERS=none "$netdemo" </dev/null >out 2>err)
status=$?
expect_text nodriver "output without a driver" \
    $'Vanrel! system initialization started.\nERROR: Vanrel! could not locate IPX or NetBIOS!' "$(cat "$work/nodriver/out")"
[ $status -eq 1 ] || fail "no driver: status $status"

# 2. Nodes=1 and no NETInfo item: the station starts alone, prints no network line, and
#    a message to the partner that does not exist is given up with an error.
profile alone 's/^\(Nodes *= *\)2/\11/; /^NETInfo/d'
start alone
wait_for alone "(S)end to station, (Q)uit" && {
    keys alone s
    wait_for alone "Enter Message : " && keys alone $'nobody there\n'
    wait_for alone "ERROR: could not send"
    keys alone q
    ended alone 0
    expect_text alone "output of a station alone" $'Vanrel! system initialization started.\n\nVanrel! system initialized!\n\n\nAttempting to Locate 1 Nodes.\n\nLocated all requested nodes!\n\n\n*********  Vanrel! Demonstration *********\n\nNumber of Active Nodes       : 1\nNode Number of this Computer : 0\n\n(S)end to station, (Q)uit\nEnter Message : \nnobody there\nERROR: could not send the message to node 1.' \
        "$(grep -v '^\.\.*$' "$work/alone/out")"
}

# 3. A key that ends the search is the demonstration's first command: Q ends the program.
profile early
start early
wait_for early "Attempting to Locate 2 Nodes." && {
    sleep 1.5
    keys early Q
    ended early 0
    expect_text early "output after a search ended by Q" $'\n\nERROR: could not locate the requested nodes.\n\n\n*********  Vanrel! Demonstration *********\n\nNumber of Active Nodes       : 1\nNode Number of this Computer : 0\n\n(S)end to station, (Q)uit' \
        "$(sed -n '/^Attempting/,$p' "$work/early/out" | tail -n +2 | sed 's/^\.*//')"
    grep -q "^Network is using a $([ "$transport" = ipx ] && echo IPX || echo NetBIOS) based protocol\.$" \
        "$work/early/out" || fail "NETInfo=Yes printed no network line"
}

# 4. Two stations trade messages both ways; S and Q work in either case. A line longer
#    than 127 characters is cut at 127.
profile a
profile b
start a
start b
long=$(printf 'x%.0s' $(seq 200))
if wait_for a "(S)end to station, (Q)uit" && wait_for b "(S)end to station, (Q)uit"; then
    grep -q "^Number of Active Nodes       : 2$" "$work/a/out" || fail "a sees other than 2 nodes"
    keys a s
    wait_for a "Enter Message : " && keys a $'hello from a\n'
    wait_for b "hello from a"
    keys b S
    wait_for b "Enter Message : " && keys b "$long"$'\n'
    wait_for a "${long:0:127}"
    keys a Q
    keys b q
    ended a 0
    ended b 0
    expect_text a "a's messages" $'Enter Message : \nhello from a\n'"${long:0:127}" "$(after_menu a)"
    expect_text b "b's messages" $'hello from a\nEnter Message : \n'"${long:0:127}" "$(after_menu b)"
    nodes=$(grep -h '^Node Number of this Computer' "$work/a/out" "$work/b/out" | awk '{print $NF}' | sort | tr '\n' ' ')
    [ "$nodes" = "0 1 " ] || fail "the stations are nodes $nodes"
fi

# 5. A peer sends a block of another type (dropped without output), a text block whose
#    length claims more than the buffer holds (cut to 127 characters), a text with
#    control characters (shown as '?') and a plain text; it then hears our message.
profile c
start c
(cd "$work/c" && exec "$peer" >peer.out 2>&1) &
peer_pid=$!
if wait_for c "(S)end to station, (Q)uit" && wait_for c "plain"; then
    keys c s
    wait_for c "Enter Message : " && keys c $'to the peer\n'
    for _ in $(seq 100); do kill -0 $peer_pid 2>/dev/null || break; sleep 0.1; done
    wait $peer_pid || fail "the peer heard nothing (status $?)"
    grep -q "^got: to the peer (wLength 12, wNode $(grep '^Node Number' "$work/c/out" | awk '{print $NF}'))$" \
        "$work/c/peer.out" || { fail "the peer's view of our message"; cat "$work/c/peer.out"; }
    keys c q
    ended c 0
    expect_text c "blocks from the peer" "$(printf 'L%.0s' $(seq 127))"$'\n?[2Jbell??end\nplain\nEnter Message : \nto the peer' \
        "$(after_menu c)"
fi
kill $peer_pid 2>/dev/null

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed over $transport"
    exit 1
fi
echo "netdemo over $transport: all checks passed"
