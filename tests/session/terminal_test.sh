#!/usr/bin/env bash
# terminal_test.sh -- testbed in a real terminal (tmux): the frame and the yellow-on-blue window, colour 0
# flashing red on a failed check until a key, the report left on the screen, a terminal
# too small and then resized, and the terminal settings restored after every end.
# usage: terminal_test.sh BIN_DIR
set -u
bin=$(realpath "$1")
command -v tmux >/dev/null || { echo "tmux not installed"; exit 77; }

export DOS_NET=127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
export DOS_DRIVERS=ipx
. "$(dirname "$0")/../lib/terminal.sh" session
trap term_stop EXIT

# Runs the program in a fresh terminal of W x H.
start() { term_start "$2" "$3" "$PWD" "'$bin/$1'"; }

# SGR parameters as tmux reports them: yellow text (bright, or bold on eight colours),
# and the backgrounds blue, black and red (plain or from the 256-colour cube).
yellow='(93|1;33|33;1|38;5;(11|226))'
on_blue='(44|48;5;(4|19))'
on_red='(41|101|48;5;(1|9|196))'
esc=$'\e'

# 1. The frame, the window's colours, and the assertion flash of a hostile peer's count.
start testbed 100 30
wait_for "IPX Network Detected"
rows=$(screen)
[ "$(sed -n 2p <<<"$rows")" = " ╔$(printf '═%.0s' $(seq 76))╗" ] || { fail "top of the frame"; show; }
[ "$(sed -n 24p <<<"$rows")" = " ╚$(printf '═%.0s' $(seq 76))╝" ] || { fail "bottom of the frame"; show; }
sed -n 12p <<<"$rows" | grep -q '^ ║ .* ║$' || fail "sides of the frame"
colours | grep 'IPX Network Detected' | grep -Eq "\[($yellow;$on_blue|$on_blue;$yellow)m|\[${yellow}m.*\[${on_blue}m|\[${on_blue}m.*\[${yellow}m" ||
    { fail "the window is not yellow on blue"; colours | sed -n 3p | cat -v; }
# A station that claims to know 9 nodes: the second of its packets fails the check.
"$bin/sessionpeer" init 9 3 150 >/dev/null 2>&1
red=0 blue_flashed=0
for _ in $(seq 200); do
    shot=$(colours)
    if grep -Eq "\[(0;)?${on_red}m" <<<"$(sed -n 1p <<<"$shot")"; then
        red=1
        grep 'IPX Network Detected' <<<"$shot" | grep -Eq "${on_blue}m($esc\\[[0-9;]*m)*IPX Network" || blue_flashed=1
        break
    fi
    sleep 0.02
done
[ $red -eq 1 ] || { fail "colour 0 never flashed red"; colours | head -3 | cat -v; }
[ $blue_flashed -eq 0 ] || fail "the blue window flashed"
sleep 1
screen | grep -q 'ASSERTION' && fail "the report came before a key"
tmux -L "$sock" send-keys -t t x
wait_for "STATUS=0"
report=$(screen | sed -n '/^ASSERTION/,/Goodbye/p')
[[ "$report" =~ ^"ASSERTION FAILED -- Prog. Aborted"$'\n'"FILE :zelnet.cpp LINE: "[0-9]+$'\n'" EXPRESSION: NodesKnown <= MAX_NETWORK_PLAYERS"$'\n'" Goodbye."$ ]] ||
    { fail "the report"; show; }
colours | sed -n 1p | grep -Eq "$on_red" && fail "colour 0 still red after the report"
check_restored "the failed check"

# 2. Ctrl-C during discovery: the picture stays, the terminal is restored.
start zelnet 100 30
wait_for "IPX Network Detected"
tmux -L "$sock" send-keys -t t C-c
wait_for "STATUS=130"
screen | grep -q '╔' || fail "the picture went with Ctrl-C"
check_restored "Ctrl-C"

# 3. A terminal too small says what it needs; once resized the screen appears.
start testbed 60 20
wait_for "Needs an 80 x 25 terminal; this one is 60 x 20."
tmux -L "$sock" resize-window -t t -x 100 -y 30 2>/dev/null || tmux -L "$sock" resize-pane -t t -x 100 -y 30
wait_for "╔════"
screen | grep -q 'Needs an 80 x 25' && fail "the note stayed after the resize"
tmux -L "$sock" send-keys -t t x
wait_for "STATUS=0"
check_restored "the resize"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "terminal checks passed"
