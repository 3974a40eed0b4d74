# The exit of a program whose heap is full of live objects (not run by ctest):
#   ./build/exit_heap [--entries N] [--runs R] [--baseline-agent LIB]
#                     [--gc G1|Z|...] [--options onexit=memory,...] [--way return|exit]
# LiveAtExit keeps N cache entries (about five objects each) and returns
# from main (or, with exit, calls System.exit while its cache is still
# live); the time from its last line to the end of the process is the
# exit. Runs alternate between no agent, the agent (with its defaults, or
# the --options given) and, when given, another build of the agent with
# the same options, so that machine load hits each alike; --gc picks the
# collector. Prints the median exit of each and its excess over the plain
# JVM.
import argparse
import os
import statistics
import subprocess
import tempfile
import time


def exit_ms(java, classes, agent, entries, gc, options, way):
    with tempfile.TemporaryDirectory() as scratch:
        for sub in ("log", "tmp", "home"):
            os.mkdir(os.path.join(scratch, sub))
        command = [java, "-Xmx8g", "-XX:+Use%sGC" % gc]
        if agent:
            extra = ("," + options.replace("{scratch}", scratch)) if options else ""
            command.append("-agentpath:%s=_no_java_version_check,logdir=%s/log,tmpdir=%s/tmp%s" % (agent, scratch, scratch, extra))
        command += ["-cp", classes, "LiveAtExit", str(entries // 4), way]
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
    parser.add_argument("--gc", default="G1")
    # {scratch} stands for the run's own directory, e.g. dir={scratch}/tmp.
    parser.add_argument("--options", default="")
    parser.add_argument("--way", default="return", choices=["return", "exit"])
    args = parser.parse_args()
    variants = [("plain JVM", None), ("agent", args.agent)]
    if args.baseline_agent:
        variants.append(("baseline agent", args.baseline_agent))
    times = {name: [] for name, _ in variants}
    for _ in range(args.runs):
        for name, agent in variants:
            times[name].append(exit_ms(args.java, args.classes, agent, args.entries, args.gc, args.options,
                                       args.way))
    plain = statistics.median(times["plain JVM"])
    print("exit (%s) of %d live cache entries, %s, agent options '%s', median of %d runs" %
          (args.way, args.entries, args.gc, args.options, args.runs))
    for name, _ in variants:
        median = statistics.median(times[name])
        print("%-15s %7.0f ms  (+%.0f ms over the plain JVM)" % (name, median, median - plain))


if __name__ == "__main__":
    main()
