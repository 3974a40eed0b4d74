# Start-to-exit soak of the agent (not run by ctest):
#   ./build/exit_soak [--runs N] [--parallel P] [--limit S] [--modes a,b] [--out DIR]
# Runs the 4-thread allocating program Churn N times under each mode (the
# three CPU sampling modes, alloceach=1, and alloceach=1 with every
# object-free handler made slow for the whole run through the test-only
# fault library), P runs at a time, each bounded
# at S seconds; runs alternate between a main that joins its workers and
# one that calls System.exit while they still allocate. A run still going
# at its limit gets its native stacks (gdb) and Java stacks (jstack, then
# jhsdb) saved under DIR before it is killed. Prints, per mode, the runs,
# how many ended by themselves, how many of those failed (an exit status
# other than 0, or no exit snapshot), and the hung ones.
import argparse
import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SLOW_FREE = {"KPX_INJECTED_FAULT": "object-free handler is slow", "KPX_INJECTED_FAULT_EVERY_TIME": "1"}

# Mode: agent options, and the fault it preloads (None: none).
MODES = {
    "sampling": ("sampling", None),
    "async_sampling_cpu": ("async_sampling_cpu", None),
    "async_sampling_periodic": ("async_sampling_periodic", None),
    "alloceach=1": ("alloceach=1", None),
    "alloceach=1_slow_free": ("alloceach=1", SLOW_FREE),
}


def tool(java, name):
    path = os.path.join(os.path.dirname(os.path.realpath(java)), name)
    return path if os.path.exists(path) else shutil.which(name)


def capture(command, path, limit):
    with open(path, "w") as out:
        try:
            subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=limit)
        except subprocess.TimeoutExpired:
            out.write("\n(timed out after %d s)\n" % limit)
        except OSError as error:
            out.write("\n(could not run: %s)\n" % error)


def save_stacks(args, pid, directory):
    os.makedirs(directory, exist_ok=True)
    # Native stacks first: gdb needs nothing from the JVM; jstack asks the
    # VM itself, which a hung VM may never answer, and jhsdb reads it from
    # outside.
    capture(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off", "-ex", "info threads",
             "-ex", "thread apply all bt"], os.path.join(directory, "gdb.txt"), 60)
    capture([tool(args.java, "jstack"), "-l", str(pid)], os.path.join(directory, "jstack.txt"), 30)
    capture([tool(args.java, "jhsdb"), "jstack", "--mixed", "--pid", str(pid)],
            os.path.join(directory, "jhsdb.txt"), 60)


def one_run(args, mode, index):
    scratch = tempfile.mkdtemp(prefix="kpxsoak-")
    for sub in ("home", "log", "tmp"):
        os.mkdir(os.path.join(scratch, sub))
    agent_options, fault = MODES[mode]
    options = "_no_java_version_check,logdir=%s/log,tmpdir=%s/tmp,%s" % (scratch, scratch, agent_options)
    ending = "exit" if index % 2 else "join"
    command = [args.java, "-agentpath:%s=%s" % (args.agent, options), "-cp", args.classes, "Churn", ending]
    environment = dict(os.environ, TESSARO_HOME=os.path.join(scratch, "home"))
    if fault is not None:
        environment.update(fault, LD_PRELOAD=args.fault_library)
    with open(os.path.join(scratch, "out.txt"), "w") as out:
        process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   env=environment, start_new_session=True)
        start = time.monotonic()
        try:
            code = process.wait(timeout=args.limit)
            hung = False
        except subprocess.TimeoutExpired:
            hung = True
    result = {"mode": mode, "index": index, "ending": ending, "hung": hung, "seconds": time.monotonic() - start}
    if hung:
        saved = os.path.join(args.out, "%s-%03d-%s" % (mode.replace("=", "_"), index, ending))
        save_stacks(args, process.pid, saved)
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        shutil.copytree(scratch, os.path.join(saved, "scratch"), dirs_exist_ok=True)
        result["saved"] = saved
        result["ok"] = False
    else:
        text = open(os.path.join(scratch, "out.txt"), errors="replace").read()
        # Every profiled run leaves its exit snapshot behind.
        snapshots = os.path.join(scratch, "home", "snapshots")
        written = os.path.isdir(snapshots) and any(n.endswith(".snp") for n in os.listdir(snapshots))
        result["ok"] = code == 0 and "done" in text and written
        result["code"] = code
        if not result["ok"]:
            kept = os.path.join(args.out, "failed-%s-%03d-%s" % (mode.replace("=", "_"), index, ending))
            shutil.copytree(scratch, kept, dirs_exist_ok=True)
            result["saved"] = kept
    shutil.rmtree(scratch, ignore_errors=True)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--java", required=True)
    parser.add_argument("--agent", required=True)
    parser.add_argument("--classes", required=True)
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--limit", type=int, default=60)
    parser.add_argument("--modes", default=",".join(MODES))
    parser.add_argument("--out", default="exit-soak")
    parser.add_argument("--fault-library", help="the test-only fault library, for the modes that preload a fault")
    args = parser.parse_args()
    modes = [m for m in args.modes.split(",") if m]
    for m in modes:
        if m not in MODES:
            sys.exit("unknown mode: %s (known: %s)" % (m, ", ".join(MODES)))
        if MODES[m][1] is not None and not args.fault_library:
            sys.exit("mode %s needs --fault-library" % m)
    os.makedirs(args.out, exist_ok=True)
    # Modes interleaved, so a change of the machine's load falls on all.
    jobs = [(m, i) for i in range(args.runs) for m in modes]
    results = []
    began = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.parallel) as pool:
        for result in pool.map(lambda job: one_run(args, *job), jobs):
            results.append(result)
            if result["hung"] or not result["ok"]:
                print("%s run %d (%s): %s, kept in %s" % (result["mode"], result["index"], result["ending"],
                                                       "did not end" if result["hung"] else
                                                       "exit code %s" % result.get("code"), result["saved"]),
                      flush=True)
    print("%-26s %6s %6s %7s %6s %9s" % ("mode", "runs", "ended", "failed", "hung", "max s"))
    for m in modes:
        mine = [r for r in results if r["mode"] == m]
        ended = [r for r in mine if not r["hung"]]
        failed = [r for r in ended if not r["ok"]]
        longest = max((r["seconds"] for r in ended), default=0)
        print("%-26s %6d %6d %7d %6d %9.1f" % (m, len(mine), len(ended), len(failed), len(mine) - len(ended),
                                                longest))
    print("%d runs in %.0f s, %d at a time, limit %d s each" % (len(results), time.monotonic() - began,
                                                                 args.parallel, args.limit))
    return 0 if all(r["ok"] for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
