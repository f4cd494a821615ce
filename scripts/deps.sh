# Sourced by the scripts: installs the Debian packages the build, tests and demo need when missing.
ACQ_DEB_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  uuid-dev libudev-dev
  libjpeg62-turbo-dev libavcodec-dev libavutil-dev
  iproute2 util-linux procps
  ffmpeg strace
  clang-format-14
  libimgui-dev libstb-dev libx11-dev libgl-dev
  xvfb xdotool imagemagick fonts-roboto-unhinted
  zlib1g-dev libaravis-dev libusb-1.0-0-dev
  libpng-dev libtiff-dev
)
# What the benchmark scripts under bench/ need besides (fio: the disk's own figure beside the writer's;
# python3: the cluster benchmark's driver, bench/cluster/cluster_bench.py).
ACQ_BENCH_PACKAGES=(fio python3)

# acq_install_packages [more packages]: ACQ_DEB_PACKAGES and the ones given, those missing installed.
acq_install_packages() {
  acq_install_only "${ACQ_DEB_PACKAGES[@]}" "$@"
}

# acq_install_only <packages>: the packages given, those missing installed (for a script that needs
# no build, such as scripts/layout-only).
acq_install_only() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing Debian packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

# Build jobs: ACQ_JOBS when set (a machine short of memory, or shared), else one per processor.
acq_jobs() {
  local jobs=${ACQ_JOBS:-$(nproc)}
  case $jobs in
    ''|*[!0-9]*|0) echo "ACQ_JOBS must be a number of build jobs above 0, not '$jobs'" >&2; return 1 ;;
  esac
  echo "$jobs"
}

# acq_memory_resources <file> [factor]: writes the CTest resource file of this machine's available
# memory, in slots of 100 MB, divided by `factor` (a sanitizer's programs take that many times the
# memory); every end-to-end case asks for the slots of the memory its programs take
# (acq_add_cluster_gtest MEMORY_MB). Never fewer slots than the largest case asks for, which then runs
# alone.
acq_memory_resources() {
  local file=$1 factor=${2:-1}
  local available_kb slots
  available_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
  slots=$((${available_kb:-0} / 1024 / 100 / factor))
  [ "$slots" -ge 20 ] || slots=20
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"memory": [{"id": "0", "slots": %d}]}]}\n' \
    "$slots" > "$file"
}

# acq_configure <build dir> [cmake arguments]: the build folder, made or brought up to date.
acq_configure() {
  local build_dir=$1; shift
  cmake -S "$ACQ_ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

# acq_build <build dir> [cmake arguments]: configures and builds everything.
acq_build() {
  local build_dir=$1
  local jobs
  jobs=$(acq_jobs)
  acq_configure "$@"
  cmake --build "$build_dir" -j "$jobs"
}
