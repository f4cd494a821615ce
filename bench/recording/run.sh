#!/usr/bin/env bash
# Raw recording figures, each beside fio measured in the same directory and run. Not a test: figures
# only.
#
# 1. Writer: 1 and 2 libgrab_test cameras in flood mode (a buffer delivered again as soon as it is
#    back), frames of 2,076,672 bytes (1920 x 1080 padded to 4 KiB) and 4 MiB (2048 x 2048), through
#    the storage queue, the writer thread and direct I/O. MiB/s beside
#    fio --direct=1 --ioengine=psync --bs=<frame> --numjobs=<devices> (target ratio >= 0.95) and the
#    heap allocations per frame in steady state (target 0).
# 2. Frame path: 2 emulated 1920 x 1080 cameras at 1,000 fps record raw for 60 s on 2 cores
#    (taskset -c 0,1): delivered, lost and written frames and the MB/s needed beside fio's (target 0
#    lost). When fio is slower than needed the run is disk-bound: it says so and runs again at the
#    highest rate within 0.9 x fio.
#
# Usage: bench/recording/run.sh [directory]
#   directory        where the recordings are written (default: <build>/recording-bench); a disk, not tmpfs
#   ACQ_BUILD_DIR    build directory holding bin/recording_bench (default: build/); built when missing
#   RECORDING_BENCH_SECONDS   seconds per writer measurement (default 10)
#   FRAMEPATH_SECONDS         seconds of the frame-path recording (default 60)
set -euo pipefail
# shellcheck source=../common.sh
source "$(dirname "$0")/../common.sh"
SECONDS_PER_RUN=${RECORDING_BENCH_SECONDS:-10}
FRAMEPATH_SECONDS=${FRAMEPATH_SECONDS:-60}
bench_setup recording_bench recording-bench "${1:-}"

field() { sed -n "s|.*[ :]$1=\([^ ]*\).*|\1|p" | tail -1; }  # value of key=value in the figure line

fio_run() {  # block jobs seconds -> MiB/s (terse field 48: write bandwidth in KiB/s)
    fio --name=seqwrite --directory="$WORK" --rw=write --bs="$1" --size=4g --numjobs="$2" --runtime="$3" \
        --time_based --direct=1 --ioengine=psync --fallocate=none --end_fsync=0 --group_reporting --unlink=1 \
        --minimal | awk -F';' '{ printf "%.1f\n", $48 / 1024 }'
}

echo
echo "== Writer: flood-mode cameras through queue, writer and direct I/O (${SECONDS_PER_RUN} s each) =="
printf "%-8s %-10s %12s %12s %8s %18s\n" devices frame "writer MiB/s" "fio MiB/s" ratio "allocations/frame"
for size in "1920 1080" "2048 2048"; do
    read -r width height <<<"$size"
    for devices in 1 2; do
        settle
        line=$("$BENCH" writer "$WORK" "$devices" "$width" "$height" "$SECONDS_PER_RUN" | grep '^figure:')
        frame=$(field frame <<<"$line")
        writer=$(field 'MiB/s' <<<"$line")
        allocations=$(field 'allocations/frame' <<<"$line")
        settle
        fio=$(fio_run "$frame" "$devices" "$SECONDS_PER_RUN")
        ratio=$(awk -v w="$writer" -v f="$fio" 'BEGIN { printf "%.3f", (f > 0 ? w / f : 0) }')
        printf "%-8s %-10s %12s %12s %8s %18s\n" "$devices" "$frame" "$writer" "$fio" "$ratio" "$allocations"
    done
done
echo "targets: ratio >= 0.95, 0 allocations per frame"

echo
echo "== Frame path: 2 emulated 1920 x 1080 cameras, raw, ${FRAMEPATH_SECONDS} s on cores 0,1 =="
settle
fio=$(fio_run 2076672 2 10)
framepath() {  # fps
    taskset -c 0,1 "$BENCH" framepath "$WORK" 2 "$1" "$FRAMEPATH_SECONDS" | grep '^figure:' | sed 's/^figure: /  /'
}
out=$(framepath 1000)
echo "$out"
needed=$(field 'needed-MB/s' <<<"$out")
fio_mb=$(awk -v f="$fio" 'BEGIN { printf "%.1f", f * 1.048576 }')
echo "  fio (2 jobs, 2,076,672-byte blocks): $fio_mb MB/s; needed at 1,000 fps: $needed MB/s"
echo "  target: lost=0"
if awk -v f="$fio_mb" -v n="$needed" 'BEGIN { exit !(f < n) }'; then
    rate=$(awk -v f="$fio_mb" 'BEGIN { printf "%d", 0.9 * f * 1e6 / (2 * 2076672) }')
    echo "  disk-bound: fio is slower than 1,000 fps needs; again at $rate fps (0.9 x fio)"
    settle
    framepath "$rate"
fi
