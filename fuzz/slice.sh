#!/usr/bin/env bash
# Runs one harness for a short slice over its seeds, new inputs going to a fresh corpus
# folder; a crash, leak, time-out or sanitizer report fails the run and keeps the input
# beside the corpus folder.
# usage: slice.sh HARNESS SECONDS CORPUS_DIR SEED_DIR
set -euo pipefail
harness=$1 seconds=$2 corpus=$3 seeds=$4
rm -rf "$corpus"
mkdir -p "$corpus"
exec "$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$corpus.crash-" "$corpus" "$seeds"
