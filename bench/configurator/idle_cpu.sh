#!/usr/bin/env bash
# Processor time of an idle AcqConfigurator on a virtual X server (Xvfb): the dialog open, nobody
# touching it. Each sample starts Xvfb and the configurator, lets the first frames pass, then reads
# the configurator's user and system time (/proc/<pid>/stat) over a fixed time, as per cent of one
# core. With a baseline program (for example AcqConfigurator built from an earlier commit) the two
# run in alternated pairs, the first of each pair alternating; the medians, their ratio and the load
# average before and after are printed. Not a test: figures only.
#
# Usage: bench/configurator/idle_cpu.sh [baseline program]
#   ACQ_BUILD_DIR        build directory holding bin/AcqConfigurator (default: build/); built when missing
#   IDLE_BENCH_SECONDS   idle time measured per sample (default 5)
#   IDLE_BENCH_PAIRS     samples per program (default 5)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${ACQ_BUILD_DIR:-$ROOT/build}
PROGRAM=$BUILD/bin/AcqConfigurator
BASELINE=${1:-}
SECONDS_IDLE=${IDLE_BENCH_SECONDS:-5}
PAIRS=${IDLE_BENCH_PAIRS:-5}
command -v Xvfb >/dev/null || { echo "Xvfb is not installed (scripts/deps.sh lists it)"; exit 2; }
[ -x "$PROGRAM" ] || cmake --build "$BUILD" --target AcqConfigurator
[ -z "$BASELINE" ] || [ -x "$BASELINE" ] || { echo "no program $BASELINE"; exit 2; }

WORK=$(mktemp -d)
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT
TICKS=$(getconf CLK_TCK)

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null; }

# Per cent of one core that `program` uses while idle.
sample() {
    local program=$1 data="$WORK/data" display xvfb configurator before after
    rm -rf "$data"
    mkdir -p "$data/Velt/Log/Server" "$data/Velt/Config/Server"
    exec 3> >(cat > "$WORK/display")
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    exec 3>&-
    PIDS+=("$xvfb")
    for _ in $(seq 100); do
        display=$(head -n1 "$WORK/display" 2>/dev/null || true)
        [ -n "$display" ] && break
        sleep 0.1
    done
    [ -n "$display" ] || { echo "Xvfb did not start" >&2; return 1; }
    ACQ_PROGRAM_DATA=$data DISPLAY=":$display" "$program" >/dev/null 2>&1 &
    configurator=$!
    PIDS+=("$configurator")
    sleep 2  # window, first frames and the settling after them
    before=$(ticks "$configurator")
    sleep "$SECONDS_IDLE"
    after=$(ticks "$configurator")
    kill "$configurator" "$xvfb" 2>/dev/null || true
    wait "$configurator" "$xvfb" 2>/dev/null || true
    PIDS=()
    rm -f "$WORK/display"
    # A program that ended before the measurement (no display, a crash) gives no sample.
    if [ -z "$before" ] || [ -z "$after" ]; then
        echo "$program ended before it was measured: sample left out" >&2
        return 0
    fi
    awk -v t=$((after - before)) -v hz="$TICKS" -v s="$SECONDS_IDLE" 'BEGIN { printf "%.1f\n", 100 * t / hz / s }'
}

# Adds a sample of `program` to the array named by the second argument when there is one.
add_sample() {
    local value
    value=$(sample "$1")
    [ -z "$value" ] || eval "$2+=(\"\$value\")"
}

median() { printf "%s\n" "$@" | sort -g | awk '{ v[NR] = $1 } END {
    printf "%.1f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
current=()
baseline=()
for ((k = 0; k < PAIRS; k++)); do
    if [ -n "$BASELINE" ] && ((k % 2)); then
        add_sample "$BASELINE" baseline
        add_sample "$PROGRAM" current
    else
        add_sample "$PROGRAM" current
        [ -z "$BASELINE" ] || add_sample "$BASELINE" baseline
    fi
done
echo "idle CPU, % of one core over ${SECONDS_IDLE} s per sample"
echo "  $PROGRAM: ${current[*]}  median of ${#current[@]}: $(median "${current[@]}")"
if [ -n "$BASELINE" ]; then
    echo "  $BASELINE: ${baseline[*]}  median of ${#baseline[@]}: $(median "${baseline[@]}")"
    awk -v c="$(median "${current[@]}")" -v b="$(median "${baseline[@]}")" \
        'BEGIN { if (b > 0) printf "ratio current / baseline: %.3f\n", c / b }'
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
