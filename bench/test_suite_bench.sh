#!/usr/bin/env bash
# The README's test command as CI meets it: a fresh clone of HEAD, no compiler
# cache, everything pinned to the given processors (default two). Prints the
# whole command's wall time and CTest's own against the goals (45 min whole,
# 12 min CTest) and "GOAL MISSED" with exit status 1 when either is missed.
# Usage: bench/test_suite_bench.sh [CPU_LIST] [SCRATCH_DIR]   e.g. 0,1 /work/tsb
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cpus=${1:-0,1}
scratch=${2:-$(mktemp -d "${TMPDIR:-/tmp}/suite-bench.XXXXXX")}
whole_goal=2700 ctest_goal=720
rm -rf "$scratch/clone" && mkdir -p "$scratch"
git clone -q --no-local "$root" "$scratch/clone" || exit 2
git -C "$scratch/clone" checkout -q "$(git -C "$root" rev-parse HEAD)" || exit 2
log="$scratch/test.log"
echo "commit $(git -C "$root" rev-parse --short HEAD), processors $cpus, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
start=$(date +%s.%N)
(cd "$scratch/clone" && CCACHE_DISABLE=1 taskset -c "$cpus" scripts/test) > "$log" 2>&1
rc=$?
whole=$(echo "$(date +%s.%N) - $start" | bc)
ctest=$(grep -oE 'Total Test time \(real\) = +[0-9.]+' "$log" | grep -oE '[0-9.]+$' | tail -1)
summary=$(grep -E 'tests passed|tests failed' "$log" | tail -1)
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); exit status $rc; ${summary:-no CTest summary} (log: $log)"
grep -E '^ *[0-9]+/[0-9]+ Test +#' "$log" | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/' | sort -rn | head -8 |
    awk '{printf "  slowest: %-40s %7.1f s\n", $2, $1}'
missed=0
printf 'whole command %6.0f s = %5.1f min (goal %d min): %.2f of the goal\n' "$whole" "$(echo "$whole/60" | bc -l)" $((whole_goal / 60)) "$(echo "$whole/$whole_goal" | bc -l)"
if [ -n "$ctest" ]; then
    printf 'ctest         %6.0f s = %5.1f min (goal %d min): %.2f of the goal\n' "$ctest" "$(echo "$ctest/60" | bc -l)" $((ctest_goal / 60)) "$(echo "$ctest/$ctest_goal" | bc -l)"
    [ "$(echo "$ctest > $ctest_goal" | bc)" = 1 ] && missed=1
else
    echo "ctest: no time found"; missed=1
fi
[ "$(echo "$whole > $whole_goal" | bc)" = 1 ] && missed=1
[ $rc -ne 0 ] && echo "THE TEST COMMAND FAILED" && missed=1
[ $missed -eq 1 ] && echo "GOAL MISSED" && exit 1
exit 0
