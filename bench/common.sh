# Shared by the benchmark scripts (sourced): fio installed, the benchmark program built, and a work
# directory under the given one that is removed at exit.
#   bench_setup <program target> <default directory name under the build> [directory]
# sets ROOT, BUILD (ACQ_BUILD_DIR or <root>/build), BENCH (<build>/bin/<target>) and WORK, and prints
# the work directory with its file system type.
bench_setup() {
    ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    BUILD=${ACQ_BUILD_DIR:-$ROOT/build}
    BENCH=$BUILD/bin/$1
    BENCH_DIR=${3:-$BUILD/$2}
    if ! command -v fio >/dev/null; then
        local sudo=""
        [ "$(id -u)" -ne 0 ] && sudo="sudo"
        $sudo apt-get update
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends fio
    fi
    if [ ! -x "$BENCH" ]; then
        cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
        cmake --build "$BUILD" --target "$1"
    fi
    mkdir -p "$BENCH_DIR"
    BENCH_DIR=$(cd "$BENCH_DIR" && pwd)
    WORK=$(mktemp -d "$BENCH_DIR/run.XXXXXX")
    trap 'rm -rf "$WORK"; rmdir "$BENCH_DIR" 2>/dev/null || true' EXIT
    BENCH_FSTYPE=$(stat -f -c %T "$WORK")
    echo "directory: $WORK ($BENCH_FSTYPE)"
    [ "$BENCH_FSTYPE" = tmpfs ] && echo "warning: tmpfs does not show disk throughput"
    return 0
}

# Lets the disk finish what deleting earlier files left (discards, journal) before a measurement.
settle() { sync; sleep 1; }
