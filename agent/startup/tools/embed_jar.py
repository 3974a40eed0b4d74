#!/usr/bin/env python3
"""Writes the C++ source that carries the runtime archive in read-only data:
the archive in parts of 10,240 bytes, the class file of the runtime
callback class, which must equal its entry in the archive, and the trigger
template class, taken from its archive entry."""
import sys
import zipfile

PART_SIZE = 10240
CALLBACK_ENTRY = "com/tessaro/runtime/Callback.class"
TEMPLATE_ENTRY = "com/tessaro/probes/triggers/MethodListenerProbe.class"


def byte_lines(data):
    for start in range(0, len(data), 24):
        yield "  " + ",".join(str(b) for b in data[start:start + 24]) + ","


def main(jar_path, class_path, output_path):
    archive = open(jar_path, "rb").read()
    callback = open(class_path, "rb").read()
    with zipfile.ZipFile(jar_path) as jar:
        if jar.read(CALLBACK_ENTRY) != callback:
            sys.exit("Callback.class differs from its archive entry")
        template = jar.read(TEMPLATE_ENTRY)
    parts = [archive[i:i + PART_SIZE] for i in range(0, len(archive), PART_SIZE)]
    out = ["// Generated at build time from the runtime archive; do not edit.",
           '#include "startup/RuntimeArchiveData.h"', ""]
    for index, part in enumerate(parts):
        out.append("static const unsigned char ourPart%d[] = {" % index)
        out.extend(byte_lines(part))
        out.append("};")
    out.append("const unsigned char* const ourCallbackJarParts[] = {%s};" %
               ", ".join("ourPart%d" % i for i in range(len(parts))))
    out.append("const int ourCallbackJarPartSizes[] = {%s};" % ", ".join(str(len(p)) for p in parts))
    out.append("const int ourCallbackJarPartCount = %d;" % len(parts))
    out.append("const long ourCallbackJarSize = %d;" % len(archive))
    out.append("static const unsigned char ourCallbackClass[] = {")
    out.extend(byte_lines(callback + b"\0"))
    out.append("};")
    out.append("const unsigned char* const ourCallbackBytecode = ourCallbackClass;")
    out.append("const int ourCallbackBytecodeSize = %d;" % len(callback))
    out.append("static const unsigned char ourTemplateClass[] = {")
    out.extend(byte_lines(template))
    out.append("};")
    out.append("const unsigned char* const ourMethodListenerProbeBytecode = ourTemplateClass;")
    out.append("const int ourMethodListenerProbeBytecodeSize = %d;" % len(template))
    with open(output_path, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:4])
