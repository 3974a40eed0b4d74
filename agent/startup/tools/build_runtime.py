#!/usr/bin/env python3
"""Builds the runtime archive: Callback.java generated from the native list,
every .java under the source root compiled for Java 8 (with -source/-target,
not --release, so that sun.misc stays visible), a reproducible jar (sorted
entries, fixed date), and the C++ source that embeds it.

usage: build_runtime.py JAVA_HOME NATIVE_LIST SOURCE_ROOT WORK_DIR OUTPUT_CPP"""
import os
import shutil
import subprocess
import sys

TOOLS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, TOOLS)
import embed_jar  # noqa: E402
import generate_callback_java  # noqa: E402

ARCHIVE_DATE = "2019-11-13T18:15:00Z"
TEMPLATE = os.path.join("com", "tessaro", "runtime", "Callback.java.in")


def main(java_home, native_list, source_root, work_dir, output_cpp):
    generated_root = os.path.join(work_dir, "generated")
    classes = os.path.join(work_dir, "classes")
    jar_path = os.path.join(work_dir, "kpx-runtime.jar")
    callback_java = os.path.join(generated_root, "com", "tessaro", "runtime", "Callback.java")
    os.makedirs(os.path.dirname(callback_java), exist_ok=True)
    generate_callback_java.main(native_list, os.path.join(source_root, TEMPLATE), callback_java)

    sources = [callback_java]
    for directory, _, files in os.walk(source_root):
        sources.extend(os.path.join(directory, f) for f in files if f.endswith(".java"))
    sources.sort()

    shutil.rmtree(classes, ignore_errors=True)
    os.makedirs(classes)
    # The only warnings are the expected ones about sun.misc.Unsafe: shown
    # only when the compilation fails.
    javac = subprocess.run([os.path.join(java_home, "bin", "javac"), "-source", "8", "-target", "8", "-encoding",
                            "UTF-8", "-nowarn", "-Xlint:none", "-d", classes] + sources,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if javac.returncode != 0:
        sys.exit(javac.stdout)

    entries = []
    for directory, _, files in os.walk(classes):
        entries.extend(os.path.relpath(os.path.join(directory, f), classes) for f in files)
    entries.sort()
    if os.path.exists(jar_path):
        os.remove(jar_path)
    subprocess.run([os.path.join(java_home, "bin", "jar"), "--create", "--file", jar_path, "--no-manifest",
                    "--date", ARCHIVE_DATE] +
                   [argument for entry in entries for argument in ("-C", classes, entry)], check=True)

    embed_jar.main(jar_path, os.path.join(classes, "com", "tessaro", "runtime", "Callback.class"), output_cpp)


if __name__ == "__main__":
    main(*sys.argv[1:6])
