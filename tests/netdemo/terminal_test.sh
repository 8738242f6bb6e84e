#!/usr/bin/env bash
# terminal_test.sh -- netdemo in a real terminal (tmux): keys act without Enter, a message
# line is echoed while it is typed, and the terminal is sane after Q and after Ctrl-C.
# usage: terminal_test.sh NETDEMO SAMPLE_INI
set -u
netdemo=$(realpath "$1")
sample=$(realpath "$2")
command -v tmux >/dev/null || { echo "tmux not installed"; exit 77; }

. "$(dirname "$0")/../lib/terminal.sh" netdemo
work=$(mktemp -d)
cleanup() {
    term_stop
    rm -rf "$work"
}
trap cleanup EXIT

# A station alone (Nodes = 1) on a private loopback network.
sed 's/^\(Nodes *= *\)2/\11/' "$sample" >"$work/vanrel.ini"
net=127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))

# Runs netdemo in a fresh terminal.
start() { term_start 100 40 "$work" "DOS_NET=$net '$netdemo'"; }

# 1. S acts at once; the message is echoed as it is typed, before Enter; other keys are
#    not echoed; Q ends the program.
start
wait_for "(S)end to station, (Q)uit"
tmux -L "$sock" send-keys -t t 'x'   # no command: nothing happens, nothing is echoed
tmux -L "$sock" send-keys -t t 'S'
wait_for "Enter Message :"
tmux -L "$sock" send-keys -t t -l 'half a line'
wait_for "half a line"
screen | grep -q '^half a line *$' || fail "the typed text is not on a line of its own"
tmux -L "$sock" send-keys -t t BSpace BSpace BSpace BSpace
tmux -L "$sock" send-keys -t t -l message
wait_for "half a message"
tmux -L "$sock" send-keys -t t Enter
wait_for "ERROR: could not send the message to node 1."
tmux -L "$sock" send-keys -t t 'q'
wait_for "STATUS=0"
got=$(screen | sed -n '/^(S)end to station/,/^STATUS/p')
expected=$'(S)end to station, (Q)uit\nEnter Message :\nhalf a message\nERROR: could not send the message to node 1.\nSTATUS=0'
[ "$got" = "$expected" ] || { fail "screen after S, a line and Q"; printf '%s\n' "$got" | sed 's/^/  | /'; }
check_restored "Q"

# 2. Ctrl-C in the demonstration loop and while a line is typed.
start
wait_for "(S)end to station, (Q)uit"
tmux -L "$sock" send-keys -t t C-c
wait_for "STATUS=130"
check_restored "Ctrl-C in the loop"
start
wait_for "(S)end to station, (Q)uit"
tmux -L "$sock" send-keys -t t 's'
wait_for "Enter Message :"
tmux -L "$sock" send-keys -t t -l 'abc'
wait_for "abc"
tmux -L "$sock" send-keys -t t C-c
wait_for "STATUS=130"
check_restored "Ctrl-C in a message line"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "terminal checks passed"
