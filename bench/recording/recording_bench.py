#!/usr/bin/env python3
"""Throughput of allocation, monitor and exception recording in real JVMs.

Usage: recording_bench.py <libKPXAgent.so> [runs]

Runs the workloads of Workload.java with no agent, a flight recording and
the agent's recording modes, interleaved, and prints the median work time
of each with its ratio to no agent and to the flight recording. For the
allocation modes it also prints the resident memory beyond the run without
an agent per live recorded object (4 x 250,000 objects are kept alive).
A JVM 17 with millions of tagged objects freed can hang in its exit when
another thread asks for a safepoint while the VM posts the last object-free
events; such a run is killed after its work and its figure kept.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
JAVA_HOME = "/usr/lib/jvm/java-17-openjdk-amd64"
JAVA = os.path.join(JAVA_HOME, "bin", "java")
JAVAC = os.path.join(JAVA_HOME, "bin", "javac")
LIVE_OBJECTS = 4 * 250000

ALLOC_MODES = [
    ("no agent", None, []),
    ("flight recording", None, ["-XX:StartFlightRecording"]),
    ("alloc_object_counting", "alloc_object_counting", []),
    ("heap sampling 512 KiB", "alloceach=1,_heap_sampling_interval=524288", []),
    ("allocsampled", "allocsampled", []),
    ("alloceach=1", "alloceach=1", []),
    ("alloceach=10", "alloceach=10", []),
    ("alloceach=1,disable_heap_sampling", "alloceach=1,disable_heap_sampling", []),
    ("alloceach=10,disable_heap_sampling", "alloceach=10,disable_heap_sampling", []),
]
MONITOR_MODES = [
    ("no agent", None, []),
    ("flight recording", None, ["-XX:StartFlightRecording"]),
    ("monitors", "monitors", []),
]
EXCEPTION_MODES = [
    ("no agent", None, []),
    ("flight recording", None, ["-XX:StartFlightRecording"]),
    ("agent, exception telemetry (default)", "", []),
]


def run(lib, classes, scratch, options, jvm_args, workload, count):
    cmd = [JAVA] + jvm_args
    env = dict(os.environ)
    if options is not None:
        home = tempfile.mkdtemp(dir=scratch)
        for sub in ("log", "tmp"):
            os.makedirs(os.path.join(home, sub))
        agent = "_no_java_version_check,logdir=%s/log,tmpdir=%s/tmp" % (home, home)
        if options:
            agent += "," + options
        cmd.append("-agentpath:%s=%s" % (lib, agent))
        env["TESSARO_HOME"] = home
    cmd += ["-Xmx2g", "-cp", classes, "Workload", workload, str(count)]
    try:
        out = subprocess.run(cmd, env=env, cwd=scratch, capture_output=True, text=True, timeout=180)
        stdout, failed = out.stdout, out.returncode != 0
    except subprocess.TimeoutExpired as e:
        # The work time is printed before the exit; a JVM that hangs in its
        # exit still gives a figure, reported as such.
        stdout = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        failed = False
        print("note: %s hung after its work (killed)" % (options or "no agent"), file=sys.stderr)
    found = re.search(r"ms=(\d+) rssKb=(-?\d+)", stdout)
    if failed or not found:
        raise RuntimeError("failed: %s\n%s" % (" ".join(cmd), stdout))
    return int(found.group(1)), int(found.group(2))


def measure(title, modes, lib, classes, scratch, workload, count, runs, per_object):
    times = {name: [] for name, _, _ in modes}
    rss = {name: [] for name, _, _ in modes}
    for _ in range(runs):
        for name, options, jvm_args in modes:
            ms, kb = run(lib, classes, scratch, options, jvm_args, workload, count)
            times[name].append(ms)
            rss[name].append(kb)
    base = statistics.median(times["no agent"])
    jfr = statistics.median(times["flight recording"])
    base_rss = statistics.median(rss["no agent"])
    print("\n%s (%s %d, median of %d runs)" % (title, workload, count, runs))
    print("%-38s %8s %9s %9s %s" % ("mode", "ms", "/no agent", "/JFR", "bytes/live object" if per_object else ""))
    for name, options, _ in modes:
        t = statistics.median(times[name])
        extra = ""
        if per_object and options is not None:
            extra = "%.1f" % ((statistics.median(rss[name]) - base_rss) * 1024.0 / LIVE_OBJECTS)
        print("%-38s %8d %9.3f %9.3f %s" % (name, t, t / max(base, 1), t / max(jfr, 1), extra))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    lib = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    scratch = tempfile.mkdtemp(prefix="kpx-recording-bench-")
    classes = os.path.join(scratch, "classes")
    subprocess.run([JAVAC, "-d", classes, os.path.join(HERE, "Workload.java")], check=True)
    measure("Allocation recording, 4 threads", ALLOC_MODES, lib, classes, scratch, "alloc", 2000000, runs, True)
    measure("Monitor profiling, 4 contending threads", MONITOR_MODES, lib, classes, scratch, "monitors", 200000,
            runs, False)
    measure("Exception telemetry, throw-heavy loop", EXCEPTION_MODES, lib, classes, scratch, "exceptions", 300000,
            runs, False)


if __name__ == "__main__":
    main()
