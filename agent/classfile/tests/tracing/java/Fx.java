// Fixture methods of the tracing and allocation instrumentation tests.
public class Fx {
    static int g(int x) {
        return x * 2;
    }

    static int f(int x){ return g(x)+1; }

    static int sw(int x) {
        switch (x) {
            case 1: return g(10);
            case 2: return g(20);
            case 3: return g(30);
            default: return 0;
        }
    }

    static int lookup(int x) {
        switch (x) {
            case 1: return 7;
            case 1000: return 8;
            default: return new Object().hashCode();
        }
    }

    static Object withDup() {
        return new StringBuilder();
    }

    static Object arrays(int n) {
        Object[] all = {new boolean[n], new char[n], new float[n], new double[n], new byte[n], new short[n],
                        new int[n], new long[n]};
        return all;
    }

    static Object objectArrays(int n) {
        String[] a = new String[n];
        int[][] b = new int[n][n];
        return a.length + b.length > 0 ? a : b;
    }

    static class A {
        A(B b, int v) {}
    }

    static class B {}

    static Object nested(boolean c, int x, int y) {
        return new A(new B(), c ? x : y);
    }

    static int divide(int x, int y) {
        return x / y;
    }

    static int straight(int x, int y) {
        int a = x + y;
        int b = a * x - y;
        return a ^ b;
    }

    static int loop(int n) {
        int s = 0;
        for (int i = 0; i < n; i++) s += i;
        return s;
    }

    // Bridge method and target: one filter line for both.
    static class Box implements Comparable<Box> {
        int v;

        public int compareTo(Box other) {
            return Integer.compare(v / 2, other.v / 2);
        }
    }

    public static void main(String[] args) {
        int sum = f(1) + sw(2) + lookup(1000) + divide(9, 3) + straight(1, 2) + loop(5);
        sum += withDup().hashCode() != 0 ? 1 : 0;
        sum += ((Object[]) arrays(3)).length;
        sum += objectArrays(2) != null ? 1 : 0;
        sum += nested(true, 1, 2) != null ? 1 : 0;
        System.out.println("sum " + sum);
    }

    // A covariant bridge: two get() that differ only in their return type.
    static class Cov implements java.util.function.Supplier<String> {
        public String get() {
            return String.valueOf(hashCode() / 3);
        }
    }
}
