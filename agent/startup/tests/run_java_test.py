#!/usr/bin/env python3
"""Runs a Java test program the way a user's front end runs: a private
TESSARO_HOME and temporary directory, removed afterwards, and a time limit.
Usage: run_java_test.py <java> <seconds> [--expect-stdout TEXT]...
[--expect-stderr TEXT]... -- <java arguments>. Passes when the program exits
0 and its outputs hold every expected text."""
import os
import shutil
import subprocess
import sys
import tempfile


def main(argv):
    java, seconds = argv[0], float(argv[1])
    expected = {"--expect-stdout": [], "--expect-stderr": []}
    rest = argv[2:]
    while rest and rest[0] != "--":
        expected[rest[0]].append(rest[1])
        rest = rest[2:]
    arguments = rest[1:]
    home = tempfile.mkdtemp(prefix="kpxhome")
    try:
        tmp = os.path.join(home, "tmp")
        os.mkdir(tmp)
        env = dict(os.environ, TESSARO_HOME=home, TMPDIR=tmp)
        try:
            done = subprocess.run([java, "-Djava.io.tmpdir=" + tmp] + arguments, env=env, capture_output=True,
                                  timeout=seconds, text=True)
        except subprocess.TimeoutExpired as e:
            sys.stdout.write((e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or ""))
            print("timed out after %s s" % seconds)
            return 1
        sys.stdout.write(done.stdout)
        sys.stderr.write(done.stderr)
        ok = done.returncode == 0
        for stream, text in (("--expect-stdout", done.stdout), ("--expect-stderr", done.stderr)):
            for line in expected[stream]:
                if line not in text:
                    print("missing line on %s: %s" % (stream[9:], line))
                    ok = False
        if done.returncode != 0:
            print("exit status %d" % done.returncode)
        return 0 if ok else 1
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
