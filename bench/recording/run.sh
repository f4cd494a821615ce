#!/usr/bin/env bash
# Raw recording figures, each beside fio measured in the same directory and run. Not a test: figures
# only. Every step waits for the disk to be idle first (bench/common.sh: wait_idle), and prints the
# load beside its figure.
#
# 1. Writer: 1 and 2 libgrab_test cameras in flood mode (a buffer delivered again as soon as it is
#    back), 1920 x 1080 frames padded to 2,076,672 bytes (RECORDING_BENCH_SIZES adds others), through
#    the storage queue, the writer thread and direct I/O, beside fio doing what the writer does: one
#    job per device appending frame-sized direct writes (psync) to a fresh file in the recording
#    directory, never wrapping, timed after the same one-second warm-up. RECORDING_BENCH_PAIRS
#    alternated pairs (default 6), the order flipped each pair; medians of each and of the per-pair
#    ratio. Goal: writer >= 0.95 x fio. Also the heap allocations per frame (goal 0).
# 2. Frame path: 2 emulated 1920 x 1080 cameras recording raw as a node records (the rate through the
#    deferred apply, so with the frame accumulation a recording has), on 2 cores (taskset -c 0,1),
#    FRAMEPATH_SECONDS each (default 60). fio (2 jobs, the frame's size) before and after. The first
#    run, at 0.8 x fio's rate, prints its whole table (lost frames per second of stream time beside the
#    disk's writes per 0.5 s); then a search of FRAMEPATH_STEPS halvings (default 4) for the highest
#    rate that loses nothing over the run, given as a ratio of fio. The start latency of each run
#    (2 x 1080p pools) is printed with its median.
#
# Usage: bench/recording/run.sh [directory]
#   directory        where the recordings are written (default: <build>/recording-bench); a disk, not tmpfs
#   ACQ_BUILD_DIR    build directory holding bin/recording_bench (default: build/); built when missing
#   RECORDING_BENCH_SECONDS   seconds per writer measurement (default 10)
#   RECORDING_BENCH_SIZES     frame sizes of the writer part (default "1920x1080"; e.g. "1920x1080 2048x2048")
#   RECORDING_BENCH_PAIRS     alternated writer/fio pairs per configuration (default 6)
#   RECORDING_BENCH_PARTS     "writer framepath" (default both)
#   FRAMEPATH_SECONDS, FRAMEPATH_STEPS   see above
#   RECORDING_BENCH_RESERVE_GIB   free space no step may use (default 16); a frame-path run that would
#                                 need it is shortened, and says so
set -euo pipefail
# shellcheck source=../common.sh
source "$(dirname "$0")/../common.sh"
SECONDS_PER_RUN=${RECORDING_BENCH_SECONDS:-10}
SIZES=${RECORDING_BENCH_SIZES:-1920x1080}
PAIRS=${RECORDING_BENCH_PAIRS:-6}
PARTS=${RECORDING_BENCH_PARTS:-writer framepath}
FRAMEPATH_SECONDS=${FRAMEPATH_SECONDS:-60}
FRAMEPATH_STEPS=${FRAMEPATH_STEPS:-4}
bench_setup recording_bench recording-bench "${1:-}"
RECORDINGS=$WORK/recordings

# Bytes a step may write: the free space less RECORDING_BENCH_RESERVE_GIB (default 16), which stays
# free for the disk's other users; the benchmark program keeps to the same limit.
writable_bytes() {
    mkdir -p "$RECORDINGS"
    local free reserve=$((${RECORDING_BENCH_RESERVE_GIB:-16} << 30))
    free=$(df -B1 --output=avail "$RECORDINGS" | tail -1)
    echo $((free > reserve ? free - reserve : 0))
}

field() { sed -n "s|.*[ :]$1=\([^ ]*\).*|\1|p" | tail -1; }  # value of key=value in the figure line
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

# fio as the writer writes: per job one fresh file in the recording directory, appended with direct
# psync writes (one in flight per file, as the writer's; O_NONBLOCK, which the writer's opens add, does
# nothing to a regular file), no preallocation and no fsync in the window on either side; a size that
# cannot be reached in the time, so it never wraps; the first second left out as the writer's warm-up
# is. -> MiB/s (terse field 48: write bandwidth in KiB/s). The writer writes a run of frames that lie
# back to back in its pool with one call: fio takes the mix of run lengths the writer's data writes
# had (bssplit, by calls), or where the writer could not count them (sanitizer builds) one block of
# the writer's mean write.
fio_run() {  # block jobs seconds [bssplit]
    local size shape=(--bs="$1")
    [ -n "${4:-}" ] && shape=(--bssplit="$4")
    size=$(($(writable_bytes) / $2 / $1 * $1))
    [ "$size" -gt $((64 << 30)) ] && size=$((64 << 30))
    "${BENCH_NICE[@]}" fio --name=append --directory="$RECORDINGS" --rw=write "${shape[@]}" --size="$size" --numjobs="$2" \
        --runtime=$(($3 + 1)) --ramp_time=1 --direct=1 --ioengine=psync --fallocate=none --end_fsync=0 \
        --group_reporting --unlink=1 --minimal | awk -F';' '{ printf "%.1f\n", $48 / 1024 }'
}

# The writer's data writes (frames:calls,...) as fio's bssplit (bytes/percent of calls); the most
# frequent length takes what the rounding leaves, lengths below half a percent drop out. "" for "-".
bssplit_of() {  # data-writes frame
    awk -v mix="$1" -v frame="$2" 'BEGIN {
        if (mix == "-" || mix == "") exit
        n = split(mix, entries, ","); total = 0; top = 0
        for (i = 1; i <= n; i++) { split(entries[i], pair, ":"); frames[i] = pair[1]; calls[i] = pair[2]; total += pair[2]
            if (calls[i] > calls[top] || top == 0) top = i }
        out = frames[top] * frame "/"
        for (i = 1; i <= n; i++) { if (i == top) continue; pct = int(calls[i] * 100 / total + 0.5)
            if (pct > 0) out = out ":" frames[i] * frame "/" pct }
        print out }'
}

writer_part() {
    echo
    echo "== Writer: flood-mode cameras through queue, writer and direct I/O, ${SECONDS_PER_RUN} s per step, $PAIRS alternated pairs =="
    local summary=() size width height devices pair writer fio frame block split allocations line loads
    for size in $SIZES; do
        width=${size%x*}
        height=${size#*x}
        for devices in 1 2; do
            local writers=() fios=() ratios=() allocs=()
            loads=()
            for ((pair = 0; pair < PAIRS; pair++)); do
                for step in $( ((pair % 2 == 0)) && echo "writer fio" || echo "fio writer"); do
                    wait_idle
                    loads+=("$(load1)")
                    if [ "$step" = writer ]; then
                        line=$("${BENCH_NICE[@]}" "$BENCH" writer "$WORK" "$devices" "$width" "$height" "$SECONDS_PER_RUN" |
                            grep '^figure:')
                        frame=$(field frame <<<"$line")
                        writer=$(field 'MiB/s' <<<"$line")
                        # Whole 4 KiB pages, as direct I/O needs; never below one frame.
                        block=$(awk -v m="$(field mean-write <<<"$line")" -v f="$frame" \
                            'BEGIN { b = int(m / 4096) * 4096; if (b < f) b = f; print b }')
                        allocs+=("$(field 'allocations/frame' <<<"$line")")
                        split=$(bssplit_of "$(field data-writes <<<"$line")" "$frame")
                    else
                        # The writer's block is known after its first run; fio takes it from there.
                        fio=$(fio_run "${block:-$(((width * height + 4095) / 4096 * 4096))}" "$devices" "$SECONDS_PER_RUN" "${split:-}")
                    fi
                done
                writers+=("$writer")
                fios+=("$fio")
                ratios+=("$(ratio "$writer" "$fio")")
                printf "  %ux%u, %u device(s), pair %u (%s first): writer %s MiB/s, fio %s MiB/s (%s), ratio %s, load %s\n" \
                    "$width" "$height" "$devices" $((pair + 1)) "$( ((pair % 2 == 0)) && echo writer || echo fio)" \
                    "$writer" "$fio" "$([ -n "${split:-}" ] && echo "bssplit $split" || echo "block $block")" "${ratios[-1]}" "${loads[-1]}"
            done
            read -r low mid high <<<"$(spread "${ratios[@]}")"
            summary+=("$(printf "%-10s %-10s %-8s %12s %12s %8s %14s %18s %8s" "$frame" "$block" "$devices" "$(median "${writers[@]}")" \
                "$(median "${fios[@]}")" "$mid" "$low-$high" "$(median "${allocs[@]}")" "$(median "${loads[@]}")")")
        done
    done
    echo
    printf "%-10s %-10s %-8s %12s %12s %8s %14s %18s %8s\n" frame "fio block" devices "writer MiB/s" "fio MiB/s" ratio "ratio range" \
        "allocations/frame" load
    printf "%s\n" "${summary[@]}"
    echo "medians of $PAIRS alternated pairs; ratio = median of the per-pair writer/fio ratios"
    echo "goal: ratio >= 0.95 for 1 and 2 devices; 0 allocations per frame"
}

framepath_run() {  # fps -> the bench's figures and table (the node's log lines left out)
    wait_idle
    # As long as asked, or as long as the disk's free space allows at this rate.
    local seconds
    seconds=$(awk -v w="$(writable_bytes)" -v r="$1" -v b=2076672 -v s="$FRAMEPATH_SECONDS" \
        'BEGIN { t = int(0.95 * w / (2 * r * b)); print (t < s ? t : s) }')
    if [ "$seconds" -lt 5 ]; then
        echo "figure: skipped: too little free space for $1 fps"
        return 0
    fi
    [ "$seconds" -lt "$FRAMEPATH_SECONDS" ] && echo "figure: shortened to $seconds s by the free space"
    "${BENCH_NICE[@]}" taskset -c 0,1 "$BENCH" framepath "$WORK" 2 "$1" "$seconds" 2>&1 |
        grep -E '^(figure:|second| +[0-9]|recording_bench:)'
}

shortened() {  # a run's output -> run_seconds, the shortest run so far
    local seconds
    seconds=$(sed -n 's/^figure: shortened to \([0-9]*\) s.*/\1/p' <<<"$1")
    [ -n "$seconds" ] && [ "$seconds" -lt "$run_seconds" ] && run_seconds=$seconds
    return 0
}

framepath_part() {
    echo
    echo "== Frame path: 2 emulated 1920 x 1080 cameras, raw, as a node records, ${FRAMEPATH_SECONDS} s per run on cores 0,1 =="
    local frame=2076672 fio_before fio_after fio_mb fio_fps rate out lost low=0 high best=0 best_mb=0 step loads=()
    local run_seconds=$FRAMEPATH_SECONDS  # the shortest run, where the free space shortened one
    STARTS=()
    wait_idle
    fio_before=$(fio_run "$frame" 2 10)
    fio_fps=$(awk -v f="$fio_before" -v b="$frame" 'BEGIN { printf "%d", f * 1048576 / (2 * b) }')
    rate=$(awk -v r="$fio_fps" 'BEGIN { r = int(0.8 * r); print (r > 1000 ? 1000 : r) }')
    high=$(awk -v r="$fio_fps" 'BEGIN { print (r > 1000 ? 1001 : r + 1) }')
    echo "fio (2 jobs, $frame-byte blocks): $fio_before MiB/s = $fio_fps fps of two cameras"
    echo
    echo "-- run at $rate fps (0.8 x fio), load $(load1) --"
    loads+=("$(load1)")
    out=$(framepath_run "$rate")
    STARTS+=("$(field start-seconds <<<"$out")")
    shortened "$out"
    echo "$out" | sed 's/^figure: /  /'
    lost=$(field lost <<<"$(grep 'cameras=' <<<"$out")")
    grep -q "stopped-itself=1" <<<"$out" && lost=stopped-itself
    if [ "$lost" = 0 ]; then low=$rate; else high=$rate; fi
    [ "$lost" = 0 ] && best=$rate
    for ((step = 0; step < FRAMEPATH_STEPS; step++)); do
        rate=$(((low + high) / 2))
        [ "$rate" -le "$low" ] && break
        loads+=("$(load1)")
        out=$(framepath_run "$rate")
        STARTS+=("$(field start-seconds <<<"$out")")
        shortened "$out"
        lost=$(field lost <<<"$(grep 'cameras=' <<<"$out")")
        grep -q "stopped-itself=1" <<<"$out" && lost=stopped-itself
        echo
        echo "-- run at $rate fps, load ${loads[-1]}: lost $lost --"
        # The seconds that lost frames, with the disk's writes beside them.
        echo "$out" | awk '/^second/ { print "  " $0; next } /^ +[0-9]/ && $2 > 0 { print "  " $0 }'
        echo "$out" | grep -E 'pool-frames|start-seconds' | sed 's/^figure: /  /'
        if [ "$lost" = 0 ]; then
            low=$rate
            best=$rate
        else
            high=$rate
        fi
    done
    wait_idle
    fio_after=$(fio_run "$frame" 2 10)
    fio_mb=$(awk -v a="$fio_before" -v b="$fio_after" 'BEGIN { printf "%.1f", (a + b) / 2 }')
    best_mb=$(awk -v r="$best" -v b="$frame" 'BEGIN { printf "%.1f", 2 * r * b / 1048576 }')
    echo
    echo "fio before $fio_before MiB/s, after $fio_after MiB/s, mean $fio_mb MiB/s"
    echo "highest loss-free rate over ${run_seconds} s: $best fps x 2 cameras = $best_mb MiB/s = $(ratio "$best_mb" "$fio_mb") x fio" \
        "(search between $low and $high fps; median load $(median "${loads[@]}"))"
    echo "start latency (2 x 1080p pools): median $(median "${STARTS[@]}") s over ${#STARTS[@]} starts"
}

for part in $PARTS; do
    "${part}_part"
done
echo
echo "steps measured without an idle disk: $IDLE_MISSED; load now $(cut -d' ' -f1-3 /proc/loadavg)"
