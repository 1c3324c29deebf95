#!/usr/bin/env bash
# The README's test command as CI meets it: a fresh clone of HEAD, no compiler
# cache, everything pinned to the given processors (default two). Prints the
# whole command's wall time and CTest's own against the goals (45 min whole,
# 12 min CTest) and "GOAL MISSED" with exit status 1 when either is missed;
# besides, where the time went: the build of the main tree, the sanitizer
# tree's configure and build, CTest, the processor time (user + system) of
# the whole command, the slowest build steps and the slowest tests.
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
# Every line of the command's output is stamped with the moment it came, so
# that the phases can be told apart afterwards.
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }
times > "$scratch/times.before"
start=$EPOCHREALTIME
(cd "$scratch/clone" && CCACHE_DISABLE=1 taskset -c "$cpus" scripts/test) 2>&1 | stamp > "$log"
rc=${PIPESTATUS[0]}
end=$EPOCHREALTIME
times > "$scratch/times.after"
whole=$(echo "$end - $start" | bc)
ctest=$(grep -oE 'Total Test time \(real\) = +[0-9.]+' "$log" | grep -oE '[0-9.]+$' | tail -1)
summary=$(grep -E 'tests passed|tests failed' "$log" | tail -1 | cut -d' ' -f2-)
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); exit status $rc; ${summary:-no CTest summary} (log: $log)"
# The children's processor time as `times` gives it ("0m1.5s 0m0.2s"), before and after
# (a builtin run in this shell: a command substitution would count its own).
seconds() { echo "$1" | sed -E 's/([0-9]+)m([0-9.]+)s/\1*60+\2/g; s/ /+/'; }
cpu=$(echo "($(seconds "$(tail -1 "$scratch/times.after")")) - ($(seconds "$(tail -1 "$scratch/times.before")"))" | bc)
# The phases: up to the sanitizer tree's first step (ninja prints a step as it
# ends), up to CTest's first line, the rest.
first_stamp() { grep -m1 -E "$1" "$log" | cut -d' ' -f1; }
asan_start=$(first_stamp "Creating directories for 'engine_tests_asan'")
ctest_start=$(first_stamp '^[0-9.]+ Test project ')
phase() { printf '  %-34s %6.0f s = %5.1f min\n' "$1" "$2" "$(echo "$2/60" | bc -l)"; }
if [ -n "$asan_start" ] && [ -n "$ctest_start" ]; then
    phase "main tree (configure and build)" "$(echo "$asan_start - $start" | bc)"
    phase "sanitizer tree (configure, build)" "$(echo "$ctest_start - $asan_start" | bc)"
    phase "CTest" "$(echo "$end - $ctest_start" | bc)"
fi
phase "processor time (user + system)" "$cpu"
# Build steps from each tree's .ninja_log (one line per output; steps with
# several outputs counted once): their summed time and the slowest.
for tree in build build/asan; do
    ninja_log="$scratch/clone/$tree/.ninja_log"
    [ -f "$ninja_log" ] || continue
    awk -v tree="$tree" '!/^#/ && !seen[$1" "$2" "$5]++ { sum += $2 - $1; n++ }
        END { printf "  %-34s %6.0f s in %d steps\n", tree " steps summed", sum / 1000, n }' "$ninja_log"
    awk '!/^#/ && !seen[$1" "$2" "$5]++ { printf "%.1f %s\n", ($2 - $1) / 1000, $4 }' "$ninja_log" |
        sort -rn | head -5 | awk '{printf "    slowest step: %-60s %6.1f s\n", $2, $1}'
done
grep -E '^[0-9.]+ +[0-9]+/[0-9]+ Test +#' "$log" | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/' | sort -rn | head -8 |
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
