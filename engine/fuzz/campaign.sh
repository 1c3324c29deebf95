#!/usr/bin/env bash
# A fuzzing campaign: each target in turn, JOBS libFuzzer jobs of RUNS
# executions each, its corpus grown under OUT/<target>/corpus from the seeds in
# engine/fuzz/corpus/<target>/, findings under OUT/<target>/artifacts/.
# Needs a build configured with -DSABLECREST_FUZZ=ON (clang-14).
# Usage: engine/fuzz/campaign.sh BUILD_DIR OUT_DIR [RUNS_PER_JOB] [JOBS] [TARGET...]
set -u
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build=$1; out=$2; runs=${3:-3333334}; jobs=${4:-3}
shift $(( $# < 4 ? $# : 4 ))
targets=${*:-ape asf caf dsd media_adapter}
mkdir -p "$out"
# Allocation stacks are left out of reports (a finding replays with them):
# unwinding every allocation of the replies' JSON costs about a tenth of the
# executions. Detection itself is unchanged.
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=0}
for t in $targets; do
    dir="$out/$t"
    mkdir -p "$dir/corpus" "$dir/artifacts"
    cp -n "$root/engine/fuzz/corpus/$t/"* "$dir/corpus/" 2>/dev/null
    echo "$(date -u +%T) start $t" >> "$out/campaign.log"
    (cd "$dir" && "$build/bin/${t}_fuzz" -jobs="$jobs" -workers="$jobs" -runs="$runs" -max_len=16384 \
        -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
        "$dir/corpus" > "$dir/driver.log" 2>&1)
    echo "$(date -u +%T) end $t rc=$?" >> "$out/campaign.log"
done
