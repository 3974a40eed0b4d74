# The exit of a program whose heap is full of live objects (not run by ctest):
#   ./build/exit_heap [--entries N] [--runs R] [--baseline-agent LIB]
# LiveAtExit keeps N cache entries (about five objects each) and returns
# from main; the time from its last line to the end of the process is the
# exit. Runs alternate between no agent, the agent with its defaults (no
# recording) and, when given, another build of the agent, so that machine
# load hits each alike. Prints the median exit of each and its excess over
# the plain JVM.
import argparse
import os
import statistics
import subprocess
import tempfile
import time


def exit_ms(java, classes, agent, entries):
    with tempfile.TemporaryDirectory() as scratch:
        for sub in ("log", "tmp", "home"):
            os.mkdir(os.path.join(scratch, sub))
        command = [java, "-Xmx8g", "-XX:+UseG1GC"]
        if agent:
            command.append("-agentpath:%s=_no_java_version_check,logdir=%s/log,tmpdir=%s/tmp" % (agent, scratch, scratch))
        command += ["-cp", classes, "LiveAtExit", str(entries // 4), "return"]
        env = dict(os.environ, TESSARO_HOME=os.path.join(scratch, "home"))
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        ended = None
        for line in process.stdout:
            if line.startswith(b"cached"):
                ended = time.monotonic()
        status = process.wait()
        if status != 0 or ended is None:
            raise SystemExit("run failed (status %d): %s" % (status, " ".join(command)))
        return (time.monotonic() - ended) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--java", required=True)
    parser.add_argument("--agent", required=True)
    parser.add_argument("--classes", required=True)
    parser.add_argument("--entries", type=int, default=4800000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--baseline-agent")
    args = parser.parse_args()
    variants = [("plain JVM", None), ("agent", args.agent)]
    if args.baseline_agent:
        variants.append(("baseline agent", args.baseline_agent))
    times = {name: [] for name, _ in variants}
    for _ in range(args.runs):
        for name, agent in variants:
            times[name].append(exit_ms(args.java, args.classes, agent, args.entries))
    plain = statistics.median(times["plain JVM"])
    print("exit of %d live cache entries, median of %d runs" % (args.entries, args.runs))
    for name, _ in variants:
        median = statistics.median(times[name])
        print("%-15s %7.0f ms  (+%.0f ms over the plain JVM)" % (name, median, median - plain))


if __name__ == "__main__":
    main()
