package fx25;

// Statements before super(...): a check, a local and a field assignment.
public class Flex extends Base25 {
    final int v;

    public Flex(int x) {
        if (x < 0) throw new IllegalArgumentException("negative " + x);
        int y = x * 2;
        v = y + 1;
        super(y);
        if (x == 7) throw new IllegalStateException("seven");
    }
}
