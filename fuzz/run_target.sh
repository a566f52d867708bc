#!/bin/sh
# Replays a target's seed corpus, then fuzzes for a bounded time with new inputs kept
# in a scratch folder (the committed corpus stays as it is).
# usage: run_target.sh <fuzz program> <corpus folder> <seconds>
set -eu
program=$1
corpus=$2
seconds=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM
# A small quarantine: freed memory is handed out again sooner, instead of every input
# touching fresh pages (the default 256 MiB cost some targets half their speed); a
# use soon after a free is still caught.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:quarantine_size_mb=16}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
symbolizer=$(command -v llvm-symbolizer-16 || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
# Replay: every seed once, each must end clean.
if [ -d "$corpus" ] && [ -n "$(ls -A "$corpus" 2>/dev/null)" ]; then
  "$program" -runs=0 -rss_limit_mb=2048 -artifact_prefix="$scratch/" "$corpus"
fi
# A bounded campaign from the seeds; new inputs go to the scratch folder, a crash
# file to crashes/<program> in the folder the test runs in (the build folder).
artifacts="$(pwd)/crashes/$(basename "$program")"
mkdir -p "$artifacts" "$scratch/work"
cd "$scratch"
"$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" work "$corpus"
