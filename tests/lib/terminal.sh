# terminal.sh -- sourced by the tests that drive a program in a real terminal (tmux).
# Every run gets a tmux server of its own, so a program that hangs never outlives its
# round; term_stop ends the last one.
# usage: . terminal.sh NAME   (NAME goes into the servers' socket names)

term_name=$1
run=0
sock="${term_name}_$$_$run"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

screen() { tmux -L "$sock" capture-pane -p -t t 2>/dev/null; }
colours() { tmux -L "$sock" capture-pane -e -p -t t 2>/dev/null; }
show() { screen | sed 's/^/  | /'; }

# Waits (at most 10 s) until the screen shows the text.
wait_for() {
    for _ in $(seq 100); do
        screen | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    fail "screen never showed '$1'"
    show
    return 1
}

# Runs the shell command COMMAND in a fresh terminal of W x H, in folder DIR. After it
# the terminal shows STATUS=its status, the terminal's line settings, and END; Ctrl-C
# reaches the program only.
# usage: term_start W H DIR COMMAND
term_start() {
    tmux -L "$sock" kill-server 2>/dev/null
    run=$((run + 1))
    sock="${term_name}_$$_$run"
    tmux -L "$sock" -f /dev/null new-session -d -s t -x "$1" -y "$2" -c "$3" \
        "trap : INT; $4; echo \"STATUS=\$?\"; \
         stty -a | tr ' ;' '\n\n' | grep -E '^-?(icanon|echo)\$' | tr '\n' ' '; echo; echo END; sleep 60"
}

# Once the program has ended, the terminal is back in line mode with echo.
check_restored() {
    wait_for "END" || return
    screen | grep -q '^icanon echo *$' || { fail "terminal not restored after $1"; show; }
}

term_stop() { tmux -L "$sock" kill-server 2>/dev/null; }
