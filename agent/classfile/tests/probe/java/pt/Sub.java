package pt;

// Extends a class other than Object: an instance-of rule needs a run-time test.
public class Sub extends Base {
    public int twice(int x) {
        return 2 * x;
    }

    public int boom(int x) {
        throw new IllegalStateException("sub" + x);
    }
}
