#!/bin/bash
# Grows the head of a 1 GiB file by 100 bytes through replace_stream_span
# (span_bench: a file-backed caller stream, 1 MiB per call) and compares the
# time with `cp` of the same file in the same run: paired, interleaved runs
# (cp, span, cp, span, ...), each pair a ratio span / cp, the median ratio
# held against the goal. A missed goal prints a line starting with
# "GOAL MISSED" and makes the exit status 1.
# Goals: at most 2x the time of cp; peak memory of a few MiB.
#
# Builds nothing: pass the span_bench executable of a build, for example
#   bench/span_bench.sh build/bin/span_bench [SIZE_MIB] [PAIRS]
# The scratch files live in the build folder (the one holding bin/), not in
# /tmp, which may be a small memory file system.
set -euo pipefail

bench=${1:?usage: span_bench.sh PATH/TO/span_bench [SIZE_MIB] [PAIRS]}
size_mib=${2:-1024}
pairs=${3:-3}
(( pairs >= 3 )) || pairs=3
insert=100
goal=2.0
[[ -x $bench ]] || { echo "not an executable: $bench" >&2; exit 2; }

build=$(cd "$(dirname "$bench")/.." && pwd)
# The pristine file, the one grown in each pair and cp's copy live side by side.
need_mib=$(( size_mib * 3 + 64 ))
avail=$(df --output=avail -BM "$build" | tail -n 1 | tr -dc '0-9')
(( avail >= need_mib )) || { echo "no room for ${need_mib} MiB in $build" >&2; exit 2; }

tmp=$(mktemp -d "$build/span_bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

head -c "${size_mib}M" /dev/urandom > "$tmp/pristine"
expected=$(( size_mib * 1048576 + insert ))

now() { date +%s.%N; }

cps=() spans=() ratios=() peak_kib=0
for (( i = 0; i < pairs; i++ )); do
    cp --reflink=never "$tmp/pristine" "$tmp/file"
    sync
    cat "$tmp/file" > /dev/null   # both runs start from a warm page cache

    t0=$(now)
    cp --reflink=never "$tmp/file" "$tmp/copy"
    t1=$(now)
    sync
    t2=$(now)
    span_out=$("$bench" "$tmp/file" "$insert")
    t3=$(now)

    # The grown file is the old one shifted up by the inserted bytes.
    actual=$(stat -c %s "$tmp/file")
    [[ $actual == "$expected" ]] || { echo "grown file is $actual bytes, expected $expected" >&2; exit 1; }
    cmp -s -i "0:$insert" "$tmp/copy" "$tmp/file" || { echo "tail not preserved" >&2; exit 1; }
    rm -f "$tmp/copy" "$tmp/file"

    cp_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    span_s=$(awk -v a="$t2" -v b="$t3" 'BEGIN { printf "%.3f", b - a }')
    cps+=("$cp_s") spans+=("$span_s")
    ratios+=("$(awk -v c="$cp_s" -v s="$span_s" 'BEGIN { printf "%.3f", s / c }')")
    kib=$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' <<<"$span_out")
    (( kib > peak_kib )) && peak_kib=$kib
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

awk -v cp="$(median "${cps[@]}")" -v span="$(median "${spans[@]}")" -v ratio="$(median "${ratios[@]}")" \
    -v all="${ratios[*]}" -v kib="$peak_kib" -v mib="$size_mib" -v dir="$build" -v pairs="$pairs" \
    -v goal="$goal" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" -v cpus="$(nproc)" 'BEGIN {
    printf "file: %d MiB in %s; head grown by 100 bytes; %d interleaved pairs\n", mib, dir, pairs
    printf "load average %s on %d CPUs\n", load, cpus
    printf "cp:          %.3f s (median)\n", cp
    printf "span_bench:  %.3f s (median)\n", span
    printf "ratio:       %.2f (median of %s; goal <= %.2f) %s\n", ratio, all, goal, (ratio <= goal ? "ok" : "OVER")
    printf "peak RSS:    %.1f MiB (goal: a few MiB)\n", kib / 1024
    if (ratio > goal) printf "GOAL MISSED: span replacement %.2f times cp, above %.2f\n", ratio, goal
    exit (ratio > goal) ? 1 : 0
}'
