# Writes Big.java (one method of 4,000 compares and returns) and Five.java
# (five methods, the third of them that big) into the given directory.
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
