#!/bin/bash
# Grows the head of a 1 GiB file by 100 bytes through replace_stream_span
# (span_bench: a file-backed caller stream, 1 MiB per call) and compares the
# time with `cp` of the same file in the same run.
# Targets: at most 2x the time of cp; peak memory of a few MiB.
#
# Builds nothing: pass the span_bench executable of a build, for example
#   bench/span_bench.sh build/bin/span_bench [SIZE_MIB]
set -euo pipefail

bench=${1:?usage: span_bench.sh PATH/TO/span_bench [SIZE_MIB]}
size_mib=${2:-1024}
insert=100
[[ -x $bench ]] || { echo "not an executable: $bench" >&2; exit 2; }

# The original, cp's copy and the grown file live side by side.
need_mib=$(( size_mib * 2 + 64 ))
dir=
for candidate in /work /tmp; do
    [[ -d $candidate && -w $candidate ]] || continue
    avail=$(df --output=avail -BM "$candidate" | tail -n 1 | tr -dc '0-9')
    if (( avail >= need_mib )); then dir=$candidate; break; fi
done
[[ -n $dir ]] || { echo "no room for ${need_mib} MiB on /work or /tmp" >&2; exit 1; }

tmp=$(mktemp -d "$dir/span_bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

head -c "${size_mib}M" /dev/urandom > "$tmp/file"
cat "$tmp/file" > /dev/null   # both runs start from a warm page cache

now() { date +%s.%N; }

t0=$(now)
cp --reflink=never "$tmp/file" "$tmp/copy"
t1=$(now)
span_out=$("$bench" "$tmp/file" "$insert")
t2=$(now)

# The grown file is the old one shifted up by the inserted bytes.
expected=$(( size_mib * 1048576 + insert ))
actual=$(stat -c %s "$tmp/file")
[[ $actual == "$expected" ]] || { echo "grown file is $actual bytes, expected $expected" >&2; exit 1; }
cmp -s -i "0:$insert" "$tmp/copy" "$tmp/file" || { echo "tail not preserved" >&2; exit 1; }

peak_kib=$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' <<<"$span_out")
awk -v t0="$t0" -v t1="$t1" -v t2="$t2" -v kib="$peak_kib" -v mib="$size_mib" -v dir="$dir" 'BEGIN {
    cp = t1 - t0; span = t2 - t1; ratio = span / cp
    printf "file: %d MiB in %s; head grown by 100 bytes\n", mib, dir
    printf "cp:          %.3f s\n", cp
    printf "span_bench:  %.3f s\n", span
    printf "ratio:       %.2f (target <= 2.00) %s\n", ratio, (ratio <= 2.0 ? "ok" : "OVER")
    printf "peak RSS:    %.1f MiB (target: a few MiB)\n", kib / 1024
}'
