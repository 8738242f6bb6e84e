#!/usr/bin/env bash
# The long fuzz campaign: every harness (or those named) for MINUTES minutes or
# EXECUTIONS executions, whichever comes first, at low priority, JOBS at a time. Each
# harness grows its corpus in WORK/corpus/NAME (kept between campaigns) from its seeds;
# crashing, leaking or hanging inputs go to WORK/findings. Prints a table of executions,
# coverage (edges) at the start and at the end, and findings.
# usage: fuzz/campaign.sh BUILD_DIR [MINUTES] [EXECUTIONS] [HARNESS...]
#        fuzz/campaign.sh BUILD_DIR table [HARNESS...]
#   BUILD_DIR: a build with -DFUZZ=ON (and -DSANITIZE=address,undefined)
#   table: only the table of the harnesses' last runs (a campaign run in parts)
#   environment: JOBS (default 1), WORK (default BUILD_DIR/campaign)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: campaign.sh BUILD_DIR [MINUTES] [EXECUTIONS] [HARNESS...]}" && pwd)
table_only=0
if [ "${2:-}" = table ]; then
    table_only=1
    set -- "$1" 0 0 "${@:3}"
fi
minutes=${2:-30}
executions=${3:-10000000}
shift $(( $# < 3 ? $# : 3 ))
work=${WORK:-$build/campaign}
jobs=${JOBS:-1}
mkdir -p "$work/corpus" "$work/findings" "$work/logs"

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for h in "$build"/bin/*_fuzz; do names+=("$(basename "$h" _fuzz)"); done
fi
[ ${#names[@]} -gt 0 ] || { echo "no harnesses in $build/bin (build with -DFUZZ=ON)" >&2; exit 2; }

run_one() {
  local name=$1
  mkdir -p "$work/corpus/$name"
  local env=()
  case $name in
    pvs|pvsenc) env=(SDL_VIDEODRIVER=dummy) ;;
    tavrix_*) env=(SDL_AUDIODRIVER=dummy) ;;
  esac
  local start=$SECONDS
  env "${env[@]}" nice -n 15 "$build/bin/${name}_fuzz" -max_total_time=$((minutes * 60)) -runs="$executions" \
    -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/findings/$name-" \
    "$work/corpus/$name" "$here/seeds/$name" > "$work/logs/$name.log" 2>&1
  echo $? > "$work/logs/$name.rc"
  echo $((SECONDS - start)) > "$work/logs/$name.seconds"
}

running=0
[ "$table_only" = 1 ] && names=()
for name in "${names[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
if [ "$table_only" = 1 ]; then
    if [ $# -gt 0 ]; then
        names=("$@")
    else
        for log in "$work"/logs/*.log; do [ -e "$log" ] && names+=("$(basename "$log" .log)"); done
    fi
fi

field() { grep -o "$1: *[0-9]*" | tail -n 1 | grep -o '[0-9]*$'; }
printf '%-16s %12s %10s %10s %9s  %s\n' harness executions "cov start" "cov end" seconds findings
for name in "${names[@]}"; do
  log=$work/logs/$name.log
  execs=$(field stat::number_of_executed_units < "$log")
  start=$(grep -E '(INITED|INFO: A corpus is not provided)' "$log" | field cov)
  end=$(grep -E '^#[0-9]+' "$log" | field cov)
  secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | grep -o '[0-9]* second' | grep -o '[0-9]*')
  [ -n "$secs" ] || secs=$(cat "$work/logs/$name.seconds" 2>/dev/null || echo '?')
  found=$(find "$work/findings" -name "$name-*" | wc -l)
  rc=$(cat "$work/logs/$name.rc" 2>/dev/null || echo '?')
  note=$found
  [ "$rc" = 0 ] || note="$found (exit $rc: see $log)"
  printf '%-16s %12s %10s %10s %9s  %s\n' "$name" "${execs:-?}" "${start:-?}" "${end:-?}" "$secs" "$note"
done
