#!/usr/bin/env bash
# Runs every fuzz harness of a fuzz build for a while on its seeds, several at once.
#   fuzz/run-all.sh BUILD/fuzz [SECONDS]
# With QUENDRA_FUZZ_SEED and QUENDRA_FUZZ_RUNS set, each harness makes that many runs from that seed
# (SECONDS then only caps a slow machine), so the work done no longer depends on the machine's speed
# or load; without them each harness explores for SECONDS from a random seed.
# New inputs a run finds go to BUILD/fuzz/corpus/<harness>; an input that breaks a property or
# trips a sanitizer is written to BUILD/fuzz/findings/ and fails the run.
set -uo pipefail
dir=$(cd "$1" && pwd)
seconds=${2:-20}
fixed=()
[ -n "${QUENDRA_FUZZ_SEED:-}" ] && fixed+=("-seed=$QUENDRA_FUZZ_SEED")
[ -n "${QUENDRA_FUZZ_RUNS:-}" ] && fixed+=("-runs=$QUENDRA_FUZZ_RUNS")
export FUZZ_FIXED="${fixed[*]:-}"
jobs=$(( $(nproc) > 1 ? $(nproc) : 1 ))
mkdir -p "$dir/corpus" "$dir/findings"

run_one() {
  local dir=$1 seconds=$2 name=$3
  shift 3
  mkdir -p "$dir/corpus/$name"
  # -timeout: an input taking seconds is a finding (parsers of outside input run in linear time).
  # shellcheck disable=SC2086 # FUZZ_FIXED holds whole options separated by blanks
  if "$dir/$name" $FUZZ_FIXED -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=0 -artifact_prefix="$dir/findings/$name-" "$dir/corpus/$name" "$@" \
      >"$dir/$name.log" 2>&1; then
    echo "$name: $(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE|INITED)' "$dir/$name.log" | tail -1 | cut -c1-100)"
  else
    echo "$name: FINDING"
    tail -n 40 "$dir/$name.log"
    return 1
  fi
}
export -f run_one
xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _ "$dir" "$seconds" < "$dir/seeds.txt"
