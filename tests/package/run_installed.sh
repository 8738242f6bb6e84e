#!/usr/bin/env bash
# run_installed.sh -- runs every program of an installed tree on a small job, as a user
# would, and reads every manual page with man's warnings on.
# usage: run_installed.sh ROOT [PROGRAM...]
#   ROOT holds bin/ and share/ (an install prefix, moved or unpacked anywhere). The
#   programs named must be there; every program in ROOT/bin is run and needs a page.
set -u
root=$(cd "$1" && pwd) || exit 1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*.out; do [ -e "$f" ] && { echo "== $f"; cat -v "$f"; }; done; exit 1; }
# A loopback network of this run's own, so that no other test's station joins.
export DOS_NET=127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
export DOS_DRIVERS=ipx
export SDL_VIDEODRIVER=dummy
unset DISPLAY
bin=$root/bin
data=$root/share/dostools

for program in "$@"; do
    [ -x "$bin/$program" ] || fail "$program is not installed in $bin"
done
for file in krodet.386 krodrv.386 vanrel.ini; do
    [ -f "$data/$file" ] || fail "$data/$file is missing"
done
[ ! -e "$bin/krodet.386" ] || fail "the kit's files are in bin/"
[ -f "$root/share/doc/dostools/README.md" ] || fail "no README in share/doc/dostools"

# Every installed program has a page that man reads without a warning.
for path in "$bin"/*; do
    program=${path##*/}
    page=$root/share/man/man1/$program.1.gz
    [ -f "$page" ] || fail "no manual page for $program"
    MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$work/man.txt" 2>"$work/man-warnings.out" || fail "man $program: status $?"
    [ ! -s "$work/man-warnings.out" ] || fail "man $program warns"
    grep -q "^NAME" "$work/man.txt" && grep -q "^EXIT STATUS" "$work/man.txt" || fail "man $program: sections missing"
done
echo "manual pages read without warnings: $(ls "$root/share/man/man1" | tr '\n' ' ')"

ran() { echo "ran: $*"; }

# Waits (at most 20 s) until FILE holds a line matching PATTERN.
wait_for() {
    local tries
    for tries in $(seq 200); do
        grep -q "$1" "$2" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# tavrix: a library from a RAW sample of noise, played through SDL's disk audio. The
# kit's files are found only in the data folder beside bin/.
run_tavrix() {
    mkdir "$work/snd" && cd "$work/snd" || fail "no scratch folder"
    head -c 11025 /dev/urandom >noise.raw
    "$bin/tavrix" noise -raw -stereo:0 -name:Noise >"$work/tavrix-make.out" 2>&1 || fail "tavrix -raw: status $?"
    [ -s NOISE.SFX ] || fail "tavrix made no NOISE.SFX"
    # SPACE plays the sample; X ends the run once the sample has sounded for a second.
    (sleep 1; printf ' '; wait_for "Sound 1\." "$work/tavrix-play.out"; sleep 1; printf x) |
        SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/heard.raw" "$bin/tavrix" NOISE.SFX -play >"$work/tavrix-play.out" 2>&1 ||
        fail "tavrix -play: status $?"
    ! grep -q "File Open Failure" "$work/tavrix-play.out" || fail "the kit's files were not found"
    grep -q "Sound 1\." "$work/tavrix-play.out" || fail "tavrix played nothing"
    od -An -tx1 "$work/heard.raw" | grep -q '[1-9a-f]' || fail "the disk audio holds only silence"
    ran "tavrix: NOISE.SFX made and played, $(stat -c %s "$work/heard.raw") bytes of sound"
}

# pvsdemo, pvsenc, pvsexport and vidorn: a short animation drawn, encoded, exported and
# shown headless, its screen kept as a snapshot.
run_pvs() {
    mkdir -p "$work/tracks/demo" "$work/view" && cd "$work" || fail "no scratch folder"
    "$bin/pvsdemo" race frames 6 || fail "pvsdemo: status $?"
    "$bin/pvsenc" tracks/demo/race.pvs frames >"$work/pvsenc.out" 2>&1 || fail "pvsenc: status $?"
    grep -q "6 frames of 320 x 200" "$work/pvsenc.out" || fail "pvsenc did not say what it made"
    "$bin/pvsexport" tracks/demo/race.pvs --png exported >"$work/pvsexport.out" 2>&1 || fail "pvsexport: status $?"
    [ "$(ls exported | wc -l)" = 6 ] || fail "pvsexport wrote $(ls exported | wc -l) frames"
    [ "$("$bin/pvsexport" tracks/demo/race.pvs --rgb - | wc -c)" = $((6 * 320 * 200 * 3)) ] || fail "pvsexport --rgb: not 6 frames"
    mkdir "$work/shots" && cd view || fail "no view folder"
    (sleep 2; printf x) | VGA_SNAPSHOT_DIR="$work/shots" "$bin/vidorn" demo >"$work/vidorn.out" 2>&1
    local status=$?
    [ $status -eq 1 ] || fail "vidorn: status $status, X gives 1"
    grep -q "Loading race.pvs" "$work/vidorn.out" || fail "vidorn did not load the file"
    ls "$work/shots"/*.png >/dev/null 2>&1 || fail "vidorn kept no snapshot"
    ran "pvsdemo, pvsenc, pvsexport: 6 frames; vidorn: shown headless, $(ls "$work/shots" | wc -l) snapshot(s)"
}

# netprobe: two stations find each other and trade blocks.
run_netprobe() {
    "$bin/netprobe" 2 --timeout 40 </dev/null >"$work/probe1.out" 2>&1 &
    local first=$!
    "$bin/netprobe" 2 --timeout 40 </dev/null >"$work/probe2.out" 2>&1 || fail "netprobe: status $?"
    wait $first || fail "netprobe: status $?"
    grep -q "^heard every station" "$work/probe1.out" "$work/probe2.out" || fail "netprobe stations did not hear each other"
    ran "netprobe: 2 stations found, each heard the other"
}

# netdemo: the installed sample profile, asking for this station alone; Q quits.
run_netdemo() {
    mkdir "$work/netdemo" && cd "$work/netdemo" || fail "no scratch folder"
    sed 's/^\(Nodes *= *\)2/\11/' "$data/vanrel.ini" >vanrel.ini
    (sleep 2; printf q) | "$bin/netdemo" >"$work/netdemo.out" 2>&1 || fail "netdemo: status $?"
    grep -q "IPX" "$work/netdemo.out" || fail "netdemo did not say which network it found"
    ran "netdemo: the sample profile read, IPX brought up, Q quit"
}

# testbed and zelnet: a session of two stations.
run_session() {
    "$bin/testbed" </dev/null >"$work/testbed.out" 2>&1 &
    local first=$!
    "$bin/zelnet" </dev/null >"$work/zelnet.out" 2>&1 || fail "zelnet: status $?"
    wait $first || fail "testbed: status $?"
    for program in testbed zelnet; do
        [ "$(grep -c "Packet .* Rx'd" "$work/$program.out")" = 4 ] || fail "$program did not receive four packets"
    done
    ran "testbed and zelnet: a session of two stations, four packets each"
}

declare -A done_by
for path in "$bin"/*; do
    program=${path##*/}
    case $program in
    tavrix) run_tavrix ;;
    vidorn | pvsenc | pvsexport | pvsdemo) [ -n "${done_by[pvs]:-}" ] || { run_pvs; done_by[pvs]=1; } ;;
    netprobe) run_netprobe ;;
    netdemo) run_netdemo ;;
    testbed | zelnet) [ -n "${done_by[session]:-}" ] || { run_session; done_by[session]=1; } ;;
    *) fail "no job for $program" ;;
    esac
done
echo "every installed program ran from $root"
