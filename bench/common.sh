# Shared by the benchmark scripts (sourced): the benchmark packages installed, the benchmark program
# built, a work directory under the given one that is removed at exit, and the figures' helpers.
#   bench_setup <program target> <default directory name under the build> [directory]
# sets ROOT, BUILD (ACQ_BUILD_DIR or <root>/build), BENCH (<build>/bin/<target>), WORK and DISK (its
# block device's name in /proc/diskstats), and prints the work directory, its file system, the disk,
# nproc and the load.
bench_setup() {
    ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    BUILD=${ACQ_BUILD_DIR:-$ROOT/build}
    BENCH=$BUILD/bin/$1
    BENCH_DIR=${3:-$BUILD/$2}
    # shellcheck source=../scripts/deps.sh
    source "$ROOT/scripts/deps.sh"
    acq_install_packages "${ACQ_BENCH_PACKAGES[@]}"
    if [ ! -x "$BENCH" ]; then
        cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
        cmake --build "$BUILD" --target "$1"
    fi
    mkdir -p "$BENCH_DIR"
    BENCH_DIR=$(cd "$BENCH_DIR" && pwd)
    WORK=$(mktemp -d "$BENCH_DIR/run.XXXXXX")
    trap 'rm -rf "$WORK"; rmdir "$BENCH_DIR" 2>/dev/null || true' EXIT
    BENCH_FSTYPE=$(stat -f -c %T "$WORK")
    DISK=$(awk -v major="$(stat -c %Hd "$WORK")" -v minor="$(stat -c %Ld "$WORK")" \
        '$1 == major && $2 == minor { print $3 }' /proc/diskstats)
    local options
    options=$(findmnt -n -o OPTIONS --target "$WORK" 2>/dev/null || true)
    echo "directory: $WORK ($BENCH_FSTYPE, disk ${DISK:-none}, mount options $options)"
    echo "machine: nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
    [ "$BENCH_FSTYPE" = tmpfs ] && echo "warning: tmpfs does not show disk throughput"
    # Higher priority than the machine's other work where allowed; every step alike.
    BENCH_NICE=()
    [ "$(id -u)" -eq 0 ] && BENCH_NICE=(nice -n -10)
    IDLE_MISSED=0
    return 0
}

# Waits until the benchmark's disk has been idle for DISK_IDLE_SECONDS (default 3): in every 0.5 s
# less than DISK_IDLE_KIB (default 2048 KiB) written and discarded together, so that the discards and
# journal writes a previous step left behind (deleting gigabytes on a disk mounted with discard keeps
# it busy for seconds) fall in no measurement, while a shared machine's small writes (builds, logs),
# a thousandth of a benchmark's, do not hold it up. Gives up after DISK_IDLE_TIMEOUT seconds (default
# 120), counting the miss in IDLE_MISSED.
wait_idle() {
    sync
    [ -z "${DISK:-}" ] && { sleep 1; return 0; }
    local need=$((${DISK_IDLE_SECONDS:-3} * 2)) limit=$((${DISK_IDLE_KIB:-2048} * 2)) timeout=$((${DISK_IDLE_TIMEOUT:-120} * 2))
    local quiet=0 tries=0 before now
    before=$(awk -v d="$DISK" '$3 == d { printf "%.0f\n", $10 + $17 }' /proc/diskstats)
    while [ "$quiet" -lt "$need" ]; do
        sleep 0.5
        now=$(awk -v d="$DISK" '$3 == d { printf "%.0f\n", $10 + $17 }' /proc/diskstats)
        if [ $((now - before)) -lt "$limit" ]; then quiet=$((quiet + 1)); else quiet=0; fi
        before=$now
        tries=$((tries + 1))
        if [ "$tries" -ge "$timeout" ]; then
            echo "  (disk $DISK not idle within ${DISK_IDLE_TIMEOUT:-120} s; measuring anyway)" >&2
            IDLE_MISSED=$((IDLE_MISSED + 1))
            return 0
        fi
    done
}
settle() { wait_idle; }

# The 1-minute load average now.
load1() { cut -d' ' -f1 /proc/loadavg; }

# Minimum, median and maximum of the samples given.
spread() { printf "%s\n" "$@" | sort -g | awk '{ v[NR] = $1 } END {
    printf "%s %s %s\n", v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[NR] }'; }
median() { spread "$@" | cut -d' ' -f2; }
