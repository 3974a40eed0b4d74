#!/usr/bin/env python3
"""Writes Callback.java: the template with the native declarations of the
agent's native list (startup/CallbackNativeList.h) put at its marker."""
import re
import sys

MARKER = "  // @NATIVES@"
PRIMITIVES = {"Z": "boolean", "B": "byte", "C": "char", "S": "short", "I": "int",
              "J": "long", "F": "float", "D": "double", "V": "void"}


def parse_type(descriptor, position):
    dimensions = 0
    while descriptor[position] == "[":
        dimensions += 1
        position += 1
    if descriptor[position] == "L":
        end = descriptor.index(";", position)
        name = descriptor[position + 1:end].replace("/", ".")
        if name.startswith("java.lang.") and name.count(".") == 2:
            name = name[len("java.lang."):]
        position = end + 1
    else:
        name = PRIMITIVES[descriptor[position]]
        position += 1
    return name + "[]" * dimensions, position


def declaration(name, signature):
    position = 1
    parameters = []
    while signature[position] != ")":
        java_type, position = parse_type(signature, position)
        parameters.append("%s p%d" % (java_type, len(parameters)))
    result, _ = parse_type(signature, position + 1)
    return "  public static native %s %s(%s);" % (result, name, ", ".join(parameters))


def main(list_path, template_path, output_path):
    entries = re.findall(r'^KPX_NATIVE\(\s*\w+\s*,\s*(\w+)\s*,\s*"([^"]+)"', open(list_path).read(), re.M)
    if not entries:
        sys.exit("no natives found in " + list_path)
    template = open(template_path).read()
    if template.count(MARKER) != 1:
        sys.exit("marker missing in " + template_path)
    natives = "\n".join(declaration(name, signature) for name, signature in entries)
    text = template.replace(MARKER, natives)
    try:
        if open(output_path).read() == text:
            return
    except OSError:
        pass
    with open(output_path, "w") as out:
        out.write(text)


if __name__ == "__main__":
    main(*sys.argv[1:4])
