#!/usr/bin/env python3
"""The cluster at one size: AcqHub and N AcqNode processes on this machine, one emulated 320 x 256
Mono camera each at 10 frames per second, driven by acqctl. Run inside a network namespace of its own
(run.sh does), with the build's bin directory and a work directory.

Prints one line of figures per step, each with the 1-minute load beside it:
  idle        seconds from the programs' start until every node is IDLE
  power-on    seconds of `acqctl power on`
  start/stop  seconds of `acqctl recording-start` and `acqctl recording-stop`
  lag         acqctl's shown elapsed time beside the true one during `recording-start --for`: the
              largest and the median gap over the lines it showed, the last time shown, and how long
              after the true time acqctl named a node SIGKILLed midway, with the time it reported
  manager CPU per node, in CPU-milliseconds per second, at rest (IDLE) and while recording
  late-reader `recording-start --for` whose output goes into a pipe that is read only after acqctl
              ended (as a script that takes the output whole does): its exit code, seconds and the
              bytes it wrote, which must fit the pipe (64 KiB) for acqctl not to be held on its writes
With CLUSTER_BENCH_BASELINE_ACQCTL (another build's acqctl) the lag is measured for both in
CLUSTER_BENCH_PAIRS alternated pairs (no node killed) before the run with the kill.
"""
import os
import re
import signal
import statistics
import subprocess
import sys
import time

BIN, WORK, NODES = sys.argv[1], sys.argv[2], int(sys.argv[3])
RECORD_SECONDS = float(os.environ.get("CLUSTER_BENCH_SECONDS", "20"))
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CONFIG = os.path.join(WORK, "Velt", "Config", "Server")
TICKS = os.sysconf("SC_CLK_TCK")


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def write(name, text):
    with open(os.path.join(CONFIG, name), "w") as f:
        f.write(text)


def acqctl(*arguments, timeout=600):
    started = time.monotonic()
    run = subprocess.run([os.path.join(BIN, "acqctl"), "--linger-ms", "100", *arguments], capture_output=True,
                         text=True, timeout=timeout)
    return run.returncode, run.stdout + run.stderr, time.monotonic() - started


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def node_states():
    code, out, _ = acqctl("--timeout-ms", "5000", "status", timeout=30)
    return re.findall(r"node (\d+): ([A-Z]+)", out) if code == 0 else []


def wait_for(state, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        states = dict(node_states())
        if len(states) >= NODES and all(states.get(str(n)) == state for n in range(1, NODES + 1)):
            return True
        time.sleep(0.2)
    return False


def for_run(program, victim, scene, hub_pid=None):
    """`recording-start --for` with `program`, its lines timed as they come; `victim` SIGKILLed midway.
    The figures, the timed lines and the manager's CPU per node (ms/s) over the run."""
    run = subprocess.Popen([program, "--linger-ms", "100", "recording-start", "Bench", "Take", scene, "--for",
                            str(RECORD_SECONDS)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
    lines, first, killed = [], None, None
    cpu_before = cpu_seconds(hub_pid) if hub_pid else 0.0
    for line in run.stdout:
        now = time.monotonic()
        lines.append((now, line.rstrip("\n")))
        if first is None and line.startswith("recording "):
            first = now
        if victim and killed is None and first is not None and now - first >= RECORD_SECONDS / 2:
            victim.send_signal(signal.SIGKILL)
            killed = now
    run.wait()
    cpu = (cpu_seconds(hub_pid) - cpu_before) / RECORD_SECONDS / NODES * 1000.0 if hub_pid else 0.0
    gaps, last = [], None
    for at, text in lines:
        shown = re.match(r"recording (\d+\.\d) s", text)
        if shown and first is not None:
            gaps.append(at - first - float(shown.group(1)))
            last = float(shown.group(1))
    figures = {"lag_max": max(gaps, default=float("nan")), "lag_median": statistics.median(gaps) if gaps else float("nan"),
               "lines": len(gaps), "last": last, "killed": killed, "first": first, "exit": run.returncode}
    return figures, lines, cpu


def main():
    for sub in ("Velt/Config/Server", "Velt/Log/Server", "Velt/Log/Manager"):
        os.makedirs(os.path.join(WORK, sub), exist_ok=True)
    os.environ["ACQ_PROGRAM_DATA"] = WORK
    # A node with a camera stream plugin benchmarks it at its first start: the reduced constants the
    # tests use, so that the first power-on does not take minutes.
    os.environ["ACQ_STREAM_BENCH"] = "64,2,1"
    global_cfg = (f'ClusterName = "Bench"\nNodeCount = {NODES}\nLogLevelNode = 0\nLogLevelManager = 0\n'
                  'ManagerMachineIP = 127.0.0.1, 0.0.0.0\n')
    global_cfg += "".join(f"CamerasConnectedToNode{n} = 1\n" for n in range(1, NODES + 1))
    write("global.cfg", global_cfg)
    images = os.path.join(SOURCE, "Plugins/Simulated/config/EmulatorImages")
    write("emulator.cfg", f'CameraImagesPath = "{images}/"\nCameraImageFormat = 320, 256, 8, Mono\n' +
          "".join(f'CameraImage{c} = "TestCard.bmp"\n' for c in range(1, NODES + 1)))
    for n in range(1, NODES + 1):
        disk = os.path.join(WORK, f"disk{n}")
        os.makedirs(disk, exist_ok=True)
        write("local.cfg" if n == 1 else f"local{n}.cfg",
              f'NodeID = {n}\nRecordingStorage1 = "{disk}"\n[Camera]\n'
              'CaptureDevice = "Software Emulator", "grab_simulated"\n'
              'CameraModel = "Software Camera Emulator", "grab_simulated"\n')
    processes = []
    quiet = open(os.devnull, "w")
    try:
        started = time.monotonic()
        hub = subprocess.Popen([os.path.join(BIN, "AcqHub")], stdout=quiet, stderr=quiet)
        processes.append(hub)
        for n in range(1, NODES + 1):
            processes.append(subprocess.Popen([os.path.join(BIN, "AcqNode"), f"i{n}"], stdout=quiet, stderr=quiet))
        if not wait_for("IDLE", 300):
            print(f"nodes={NODES} not every node IDLE within 300 s: {node_states()}")
            return 1
        idle = time.monotonic() - started
        print(f"nodes={NODES} idle={idle:.1f}s load={load()}", flush=True)
        before = cpu_seconds(hub.pid)
        time.sleep(10)
        rest = (cpu_seconds(hub.pid) - before) / 10.0 / NODES * 1000.0
        code, out, seconds = acqctl("power", "on")
        print(f"nodes={NODES} power-on={seconds:.1f}s exit={code} load={load()}", flush=True)
        if code != 0:
            print(out[-2000:])
            return 1
        page = os.sysconf("SC_PAGE_SIZE")
        rss = sum(int(open(f"/proc/{p.pid}/statm").read().split()[1]) for p in processes[1:]) * page
        hub_rss = int(open(f"/proc/{hub.pid}/statm").read().split()[1]) * page
        print(f"nodes={NODES} powered: node-rss-mean={rss / NODES / 2**20:.0f}MiB hub-rss={hub_rss / 2**20:.1f}MiB",
              flush=True)
        code, _, start = acqctl("recording-start", "Bench", "Take", "Start")
        code2, _, stop = acqctl("recording-stop")
        print(f"nodes={NODES} recording-start={start:.2f}s exit={code} recording-stop={stop:.2f}s exit={code2} "
              f"load={load()}", flush=True)

        # acqctl's lag beside a baseline acqctl (another build, when given) in alternated pairs, no
        # node killed; then one run with a node killed midway.
        baseline = os.environ.get("CLUSTER_BENCH_BASELINE_ACQCTL")
        pairs = int(os.environ.get("CLUSTER_BENCH_PAIRS", "1")) if baseline else 0
        ours, theirs = [], []
        for pair in range(pairs):
            order = [(os.path.join(BIN, "acqctl"), ours), (baseline, theirs)]
            for program, figures in (order if pair % 2 == 0 else order[::-1]):
                figures.append(for_run(program, None, f"Pair{pair}{len(figures)}")[0])
        for name, figures in (("acqctl", ours), ("baseline", theirs)):
            if figures:
                print(f"nodes={NODES} {name} lag-max-median={statistics.median(f['lag_max'] for f in figures):.2f}s "
                      f"lag-median-median={statistics.median(f['lag_median'] for f in figures):.2f}s "
                      f"last-shown={[f['last'] for f in figures]} pairs={pairs} load={load()}", flush=True)
        victim = processes[1 + NODES // 2] if NODES > 1 else None
        figures, lines, recording_cpu = for_run(os.path.join(BIN, "acqctl"), victim, "For", hub.pid)
        figure = (f"nodes={NODES} lag-max={figures['lag_max']:.2f}s lag-median={figures['lag_median']:.2f}s "
                  f"lines={figures['lines']} last-shown={figures['last']}s of {RECORD_SECONDS:g}s")
        if victim:
            victim_node = NODES // 2 + 1
            named = next((at for at, text in lines if f"error from node {victim_node}: Connection" in text), None)
            reported = re.search(rf"node {victim_node} was lost after (\d+\.\d) s", "\n".join(t for _, t in lines))
            killed, first = figures["killed"], figures["first"]
            figure += (f" killed-at={killed - first:.1f}s named-after={named - killed if named else float('nan'):.2f}s"
                       f" reported-lost-after={reported.group(1) if reported else '?'}s")
        print(figure + f" exit={figures['exit']} load={load()}", flush=True)
        print(f"nodes={NODES} manager-cpu-per-node rest={rest:.3f}ms/s recording={recording_cpu:.3f}ms/s "
              f"load={load()}", flush=True)
        if victim:
            processes[1 + NODES // 2] = subprocess.Popen([os.path.join(BIN, "AcqNode"), f"i{NODES // 2 + 1}"],
                                                         stdout=quiet, stderr=quiet)
            if not wait_for("IDLE", 120) or acqctl("power", "on")[0] != 0:
                print(f"nodes={NODES} late-reader: the node killed did not come back powered: {node_states()}")
                return 1
        late_started = time.monotonic()
        late = subprocess.Popen([os.path.join(BIN, "acqctl"), "--linger-ms", "100", "recording-start", "Bench", "Take",
                                 "Late", "--for", str(RECORD_SECONDS)], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        try:
            late.wait(RECORD_SECONDS + 120)
            held = ""
        except subprocess.TimeoutExpired:
            held = " (held on its writes: read now)"
        late_seconds = time.monotonic() - late_started
        output = late.stdout.read()
        late.wait()
        print(f"nodes={NODES} late-reader exit={late.returncode} seconds={late_seconds:.1f} of {RECORD_SECONDS:g}s "
              f"bytes={len(output)}{held} load={load()}", flush=True)
        if late.returncode != 0:
            print(output[-2000:].decode(errors="replace"))
        if os.environ.get("CLUSTER_BENCH_VERBOSE"):
            print("\n".join(text for _, text in lines[-8:]))
        return 0
    finally:
        for process in processes:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 60
        for process in processes:
            try:
                process.wait(max(1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()


if __name__ == "__main__":
    sys.exit(main())
