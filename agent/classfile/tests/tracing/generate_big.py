# Writes Big.java (one method of 4,000 compares and returns), Five.java
# (five methods, the third of them that big) and BigInit.java into the
# given directory.
import sys

out = sys.argv[1]
body = "".join("        if (x == %d) return %d;\n" % (k, k) for k in range(4000)) + "        return -1;\n"
with open(out + "/Big.java", "w") as f:
    f.write("public class Big {\n    static int big(int x) {\n" + body + "    }\n}\n")
with open(out + "/Five.java", "w") as f:
    f.write("public class Five {\n")
    for i in range(1, 6):
        if i == 3:
            f.write("    static int m3(int x) {\n" + body + "    }\n")
        else:
            f.write("    static int m%d(int x) { return Integer.bitCount(x) + %d; }\n" % (i, i))
    f.write("}\n")
# BigInit: a class initializer of more than 2,048 bytes with calls.
init = "".join("        if (x == %d) v = Integer.bitCount(%d);\n" % (k, k) for k in range(300))
with open(out + "/BigInit.java", "w") as f:
    f.write("public class BigInit {\n    static int v;\n    static {\n        int x = Integer.getInteger(\"k\", 0);\n" + init +
            "    }\n}\n")
