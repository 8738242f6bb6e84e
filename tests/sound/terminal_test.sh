#!/usr/bin/env bash
# terminal_test.sh -- tavrix -play in a real terminal (tmux): keys without Enter, no echo,
# and the terminal settings restored after X and after Ctrl-C.
# Usage: terminal_test.sh path/to/tavrix
set -u
tavrix=$(realpath "$1")
command -v tmux >/dev/null || { echo "tmux not installed"; exit 77; }

. "$(dirname "$0")/../lib/terminal.sh" audition
work=$(mktemp -d)
cleanup() {
    term_stop
    rm -rf "$work"
}
trap cleanup EXIT

cd "$work" || exit 1
# Two one-sample libraries joined into one of two samples.
head -c 2000 /dev/zero > A.RAW
head -c 3000 /dev/zero > B.RAW
"$tavrix" '*.RAW' -raw -b >/dev/null && "$tavrix" '*.SFX' BOTH.SFX -append -b >/dev/null ||
    { echo "could not make the fixture"; exit 1; }

# Runs audition in a fresh terminal.
start() {
    term_start 100 40 "$work" "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=$work/capture.raw '$tavrix' BOTH.SFX -play"
}

# 1. SPACE, R and X, each a single key without Enter; none of them is echoed.
start
wait_for "Sound 1."
tmux -L "$sock" send-keys -t t ' '
wait_for "Sound 2."
tmux -L "$sock" send-keys -t t 'r'
wait_for "Repeat Sound 2."
tmux -L "$sock" send-keys -t t 'q'   # ignored, and not echoed either
tmux -L "$sock" send-keys -t t 'x'
wait_for "STATUS=0"
expected=$'Processing file : BOTH.SFX, 2 sounds.\nPress SPACE to continue, R to repeat, X to exit.\nSound 1.\nSound 2.\nRepeat Sound 2.\n\nCompleted. No errors.\nSTATUS=0'
got=$(screen | sed -n '/^Processing file/,/^STATUS/p')
[ "$got" = "$expected" ] || { fail "screen after SPACE, R, X"; printf '%s\n' "$got" | sed 's/^/  | /'; }
check_restored "X"

# 2. Ctrl-C at a prompt ends the program by the signal and restores the terminal.
start
wait_for "Sound 1."
tmux -L "$sock" send-keys -t t C-c
wait_for "STATUS=130"
check_restored "Ctrl-C"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "terminal checks passed"
