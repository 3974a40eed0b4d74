# Writes Big.java: one method of 4,000 compares and returns, too long for
# tracing calls, and a main that prints big(3999); and three classes with
# a long method.
import os
import sys

out = sys.argv[1]
body = "".join("        if (x == %d) return %d;\n" % (k, k) for k in range(4000)) + "        return -1;\n"
with open(out + "/Big.java", "w") as f:
    f.write("public class Big {\n    static int big(int x) {\n" + body + "    }\n\n"
            "    public static void main(String[] args) {\n        System.out.println(big(3999));\n    }\n}\n")

# Large.java, b/C.java and a/D.java: a method of some 2,500 bytes with 250
# calls, long enough to get line calls only while CPU tracing runs.
calls = "".join("        s += id(x + %d);\n" % k for k in range(250))
for package, name in (("", "Large"), ("b", "C"), ("a", "D")):
    directory = out + ("/" + package if package else "")
    os.makedirs(directory, exist_ok=True)
    with open(directory + "/" + name + ".java", "w") as f:
        if package:
            f.write("package " + package + ";\n\n")
        f.write("public class " + name + " {\n    static int id(int x) {\n        return x;\n    }\n\n"
                "    public static int large(int x) {\n        int s = 0;\n" + calls + "        return s;\n    }\n}\n")
