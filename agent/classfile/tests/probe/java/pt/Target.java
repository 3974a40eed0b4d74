package pt;

// Methods the probe tests instrument; each covers a shape the rewriter must
// handle.
public class Target {
    int field;

    public Target() {
        this(5);
    }

    public Target(int f) {
        super();
        field = f;
    }

    public Target(String s) {
        super();
        if (s == null) throw new IllegalArgumentException("null name");
        field = s.length();
    }

    public static int add(int a, int b) {
        return a + b;
    }

    public long mix(boolean z, char c, float f, double d, byte b, short s, long l, String str) {
        return l + b + s + c;
    }

    public void hello(String s) {
        Log.add("hello " + s);
    }

    public int reassign(int a, long b) {
        a = a * 2;
        b = b + 1;
        return (int) (a + b);
    }

    public int inc(int a) {
        a++;
        return a;
    }

    public int fail(int x) {
        if (x > 0) throw new IllegalStateException("boom" + x);
        return -x;
    }

    public String str(String s) {
        return s + "!";
    }

    public double dbl(float f) {
        return f * 2;
    }

    public int three(int x) {
        if (x == 0) return 10;
        if (x == 1) return 11;
        return 12;
    }

    public int sw(int x) {
        switch (x) {
            case 0: return 100;
            case 1: return 101;
            case 2: return 102;
            default: break;
        }
        int y = x;
        for (int i = 0; i < 3; i++) y += i;
        return y;
    }

    public void declares() throws Exception {
    }

    public static void out(int a, String s, long l) {
        Log.add("out " + a + " " + s + " " + l);
    }
}
