#!/usr/bin/env bash
# Sequential unbuffered write throughput of libstorio beside fio --direct=1 and dd oflag=direct,
# same block sizes, file counts, byte counts and directory, in one run. Prints every sample in MiB/s
# with its minimum, median and maximum, and the ratio libstorio / fio of the medians. Each round
# starts with another tool, so that none always runs on a disk freshly settled or freshly busy (a
# disk may swing by tens of per cent between runs). Not a test: figures only.
#
# Usage: bench/storio/run.sh [directory]
#   directory       where the files are written (default: <build>/storio-bench); use a disk, not tmpfs
#   ACQ_BUILD_DIR   build directory holding bin/storio_write_bench (default: build/); built when missing
#   STORIO_BENCH_BYTES  bytes written per measurement, split over the files (default 1 GiB)
#   STORIO_BENCH_ROUNDS rounds per configuration, the tools' order rotating (default 5)
set -euo pipefail
# shellcheck source=../common.sh
source "$(dirname "$0")/../common.sh"
TOTAL=${STORIO_BENCH_BYTES:-1073741824}
ROUNDS=${STORIO_BENCH_ROUNDS:-5}
bench_setup storio_write_bench storio-bench "${1:-}"
echo "$((TOTAL >> 20)) MiB per measurement, $ROUNDS rounds, the first tool rotating"

now() { date +%s.%N; }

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

tools=(storio fio dd)
summary=()
for block in 2076672 4194304; do
    for files in 1 4; do
        per_file=$((TOTAL / files / block * block))
        declare -A samples=([storio]="" [fio]="" [dd]="")
        for ((round = 0; round < ROUNDS; round++)); do
            for ((k = 0; k < ${#tools[@]}; k++)); do
                tool=${tools[$(((round + k) % ${#tools[@]}))]}
                settle
                samples[$tool]+=" $("${tool}_run" "$block" "$files" "$per_file")"
            done
        done
        echo
        echo "block $block, $files file(s), MiB/s:"
        declare -A medians=()
        for tool in "${tools[@]}"; do
            # shellcheck disable=SC2086  # the samples are words
            read -r low mid high <<<"$(spread ${samples[$tool]})"
            medians[$tool]=$mid
            printf "  %-6s samples:%s  min %s  median %s  max %s\n" "$tool" "${samples[$tool]}" "$low" "$mid" "$high"
        done
        ratio=$(awk -v s="${medians[storio]}" -v f="${medians[fio]}" 'BEGIN { printf "%.3f", (f > 0 ? s / f : 0) }')
        echo "  storio/fio (medians): $ratio"
        summary+=("$(printf "%-10s %5s %12s %12s %12s %14s" "$block" "$files" "${medians[storio]}" "${medians[fio]}" \
            "${medians[dd]}" "$ratio")")
        unset samples medians
    done
done
echo
printf "%-10s %5s %12s %12s %12s %14s\n" block files "storio med." "fio median" "dd median" "storio/fio"
printf "%s\n" "${summary[@]}"
