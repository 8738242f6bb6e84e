#!/usr/bin/env bash
# terminal_test.sh -- tavrix -play in a real terminal (tmux): keys without Enter, no echo,
# and the terminal settings restored after X and after Ctrl-C.
# Usage: terminal_test.sh path/to/tavrix
set -u
tavrix=$(realpath "$1")
command -v tmux >/dev/null || { echo "tmux not installed"; exit 77; }

work=$(mktemp -d)
run=0
sock="audition_$$_$run"
cleanup() {
    tmux -L "$sock" kill-server 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cd "$work" || exit 1
# Two one-sample libraries joined into one of two samples.
head -c 2000 /dev/zero > A.RAW
head -c 3000 /dev/zero > B.RAW
"$tavrix" '*.RAW' -raw -b >/dev/null && "$tavrix" '*.SFX' BOTH.SFX -append -b >/dev/null ||
    { echo "could not make the fixture"; exit 1; }

screen() { tmux -L "$sock" capture-pane -p -t t 2>/dev/null; }

# Waits (at most 5 s) until the screen shows the text.
wait_for() {
    for _ in $(seq 50); do
        screen | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    fail "screen never showed '$1'"
    screen | sed 's/^/  | /'
    return 1
}

# Runs audition in a fresh terminal; after it the settings of that terminal are printed.
start() {
    tmux -L "$sock" kill-server 2>/dev/null
    run=$((run + 1))
    sock="audition_$$_$run"
    tmux -L "$sock" -f /dev/null new-session -d -s t -x 100 -y 40 \
        "trap : INT; SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=$work/capture.raw '$tavrix' BOTH.SFX -play; \
         echo \"STATUS=\$?\"; stty -a | tr ' ;' '\n\n' | grep -E '^-?(icanon|echo)\$' | tr '\n' ' '; \
         echo; echo END; sleep 60"
}

# The terminal is back in line mode with echo.
check_restored() {
    wait_for "END" || return
    screen | grep -q '^icanon echo *$' || { fail "terminal not restored after $1"; screen | sed 's/^/  | /'; }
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
