#!/usr/bin/env python3
"""Runs db_bench several times and prints each lookup's median ratio to its
peer over the runs. Each run measures both sides back to back, so the
ratios of one run share the machine's load; the median evens out runs that
another process disturbed.

usage: bench/db_bench_median.py [build/db_bench] [runs=9]
"""
import re
import statistics
import subprocess
import sys

PAIRS = [
    ("getStrIDImpl hit", "BM_StringPoolHit", "BM_PeerStringHit", 1.5),
    ("getStrIDImpl miss", "BM_StringPoolMiss/iterations:20", "BM_PeerStringMiss/iterations:20", 1.5),
    ("getByName hit", "BM_MethodRegistryHit", "BM_PeerMethodHit", 1.5),
    ("getTFI hit", "BM_ThreadFrameIndexHit", "BM_PeerTwoLevelArray", 2.0),
]


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "build/db_bench"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    ratios = {name: [] for name, _, _, _ in PAIRS}
    for _ in range(runs):
        out = subprocess.run([exe, "--benchmark_min_time=0.2"], capture_output=True, text=True, check=True).stdout
        times = {}
        for line in re.sub(r"\x1b\[[0-9;]*m", "", out).splitlines():
            m = re.match(r"(BM_\S+)\s+([\d.]+) ns", line)
            if m:
                times[m.group(1)] = float(m.group(2))
        for name, mine, peer, _ in PAIRS:
            if mine in times and peer in times:
                ratios[name].append(times[mine] / times[peer])
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print("%d runs, load average %s" % (runs, " ".join(load)))
    for name, _, _, limit in PAIRS:
        r = sorted(ratios[name])
        if not r:
            continue
        print("%-20s median ratio %.2f (limit %.1f)  range %.2f - %.2f" % (name, statistics.median(r), limit, r[0], r[-1]))


if __name__ == "__main__":
    main()
