#!/bin/bash
# The cluster at several sizes (docs/benchmarks.md): AcqHub and N AcqNode processes on this machine, one
# emulated 320 x 256 Mono camera each, in a network namespace of their own per size, driven by acqctl.
#   bench/cluster/run.sh [directory]
# Environment: CLUSTER_BENCH_SIZES (default "1 4 16 64"), CLUSTER_BENCH_SECONDS (the --for recording,
# default 20), CLUSTER_BENCH_NODE_MIB (memory a node is allowed for the check below, default 160).
set -euo pipefail
# shellcheck source=../common.sh
source "$(dirname "$0")/../common.sh"
bench_setup AcqNode cluster-bench "${1:-}"
for target in AcqHub acqctl grab_simulated; do
    [ -e "$BUILD/bin/$target" ] || [ -e "$BUILD/bin/lib$target.so" ] || cmake --build "$BUILD" --target "$target"
done
[ "$(id -u)" -eq 0 ] || { echo "needs root (a network namespace per size)"; exit 1; }
for nodes in ${CLUSTER_BENCH_SIZES:-1 4 16 64}; do
    # A size whose nodes may not fit beside the machine's other work is left out and said so.
    available=$(awk '/MemAvailable/ { print int($2 / 1024) }' /proc/meminfo)
    need=$((nodes * ${CLUSTER_BENCH_NODE_MIB:-160}))
    if [ "$need" -gt "$available" ]; then
        echo "nodes=$nodes left out: ${need} MiB wanted, ${available} MiB available"
        continue
    fi
    mkdir -p "$WORK/$nodes"
    "${BENCH_NICE[@]}" unshare -n bash -c 'ip link set lo up && exec python3 "$0" "$1" "$2" "$3"' \
        "$ROOT/bench/cluster/cluster_bench.py" "$BUILD/bin" "$WORK/$nodes" "$nodes" || echo "nodes=$nodes failed"
    rm -rf "${WORK:?}/$nodes"
done
