#!/usr/bin/env bash
# Sequential unbuffered write throughput of libstorio beside fio --direct=1 and dd oflag=direct,
# same block sizes, file counts, byte counts and directory, in one run. Prints MiB/s and the ratio
# libstorio / fio. Not a test: figures only.
#
# Usage: bench/storio/run.sh [directory]
#   directory       where the files are written (default: <build>/storio-bench); use a disk, not tmpfs
#   ACQ_BUILD_DIR   build directory holding bin/storio_write_bench (default: build/); built when missing
#   STORIO_BENCH_BYTES  bytes written per measurement, split over the files (default 1 GiB)
#   STORIO_BENCH_ROUNDS rounds per configuration, tools interleaved; the median counts (default 5)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${ACQ_BUILD_DIR:-$ROOT/build}
DIR=${1:-$BUILD/storio-bench}
TOTAL=${STORIO_BENCH_BYTES:-1073741824}
ROUNDS=${STORIO_BENCH_ROUNDS:-5}
BENCH=$BUILD/bin/storio_write_bench

if ! command -v fio >/dev/null; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends fio
fi
if [ ! -x "$BENCH" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$BUILD" --target storio_write_bench
fi

mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)
WORK=$(mktemp -d "$DIR/run.XXXXXX")
trap 'rm -rf "$WORK"; rmdir "$DIR" 2>/dev/null || true' EXIT
fstype=$(stat -f -c %T "$WORK")
echo "directory: $WORK ($fstype), $((TOTAL >> 20)) MiB per measurement, median of $ROUNDS rounds"
[ "$fstype" = tmpfs ] && echo "warning: tmpfs does not show disk throughput"

now() { date +%s.%N; }
# Deleting the previous files may leave discards and journal work behind: let it finish first.
settle() { sync; sleep 1; }
median() { printf "%s\n" "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

storio_run() {  # block files bytes_per_file -> MiB/s
    "$BENCH" "$WORK" "$1" "$2" "$3" | sed -n 's/.*MiB\/s=//p'
}

fio_run() {  # block files bytes_per_file -> MiB/s (terse field 48: write bandwidth in KiB/s)
    fio --name=seqwrite --directory="$WORK" --rw=write --bs="$1" --size="$3" --numjobs="$2" \
        --direct=1 --ioengine=psync --fallocate=none --end_fsync=0 --group_reporting --unlink=1 \
        --minimal | awk -F';' '{ printf "%.1f\n", $48 / 1024 }'
}

dd_run() {  # block files bytes_per_file -> MiB/s
    local start end i pids=()
    start=$(now)
    for ((i = 0; i < $2; i++)); do
        dd if=/dev/zero of="$WORK/dd.$i" bs="$1" count=$(($3 / $1)) oflag=direct status=none &
        pids+=($!)
    done
    wait "${pids[@]}"
    end=$(now)
    rm -f "$WORK"/dd.*
    awk -v bytes=$(($2 * $3)) -v s="$start" -v e="$end" 'BEGIN { printf "%.1f\n", bytes / (e - s) / 1048576 }'
}

printf "%-10s %5s %12s %12s %12s %14s\n" block files "storio MiB/s" "fio MiB/s" "dd MiB/s" "storio/fio"
for block in 2076672 4194304; do
    for files in 1 4; do
        per_file=$((TOTAL / files / block * block))
        ss=() fs=() ds=()
        for ((round = 0; round < ROUNDS; round++)); do
            settle; ss+=("$(storio_run "$block" "$files" "$per_file")")
            settle; fs+=("$(fio_run "$block" "$files" "$per_file")")
            settle; ds+=("$(dd_run "$block" "$files" "$per_file")")
        done
        s=$(median "${ss[@]}") f=$(median "${fs[@]}") d=$(median "${ds[@]}")
        ratio=$(awk -v s="$s" -v f="$f" 'BEGIN { printf "%.3f", (f > 0 ? s / f : 0) }')
        printf "%-10s %5s %12s %12s %12s %14s\n" "$block" "$files" "$s" "$f" "$d" "$ratio"
    done
done
