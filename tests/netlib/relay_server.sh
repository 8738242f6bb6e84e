# relay_server.sh -- sourced by tests and benchmarks: a relay server (dosbox, headless)
#
# relay_start DIR PORT  starts the IPX-over-UDP relay server on PORT, bound to every
#                       address of the current network namespace, with its files in
#                       DIR, and waits (at most 15 s) until its own client has joined
#                       it; sets relay_pid. Status 1 (log on standard output) when it
#                       does not start.
# relay_stop            ends it, by its process id.
relay_pid=

relay_start() {
    local dir=$1 port=$2
    mkdir -p "$dir/home"
    cat >"$dir/relay.conf" <<CONF
[mixer]
nosound=true
[ipx]
ipx=true
[autoexec]
ipxnet startserver $port
CONF
    HOME="$dir/home" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
        stdbuf -oL dosbox -conf "$dir/relay.conf" >"$dir/relay.log" 2>&1 &
    relay_pid=$!
    for _ in $(seq 150); do
        grep -q "IPX: Connected to server" "$dir/relay.log" && return 0
        sleep 0.1
    done
    cat "$dir/relay.log"
    relay_stop
    return 1
}

relay_stop() {
    if [ -n "$relay_pid" ]; then
        kill "$relay_pid" 2>/dev/null
        wait "$relay_pid" 2>/dev/null
    fi
    relay_pid=
}
