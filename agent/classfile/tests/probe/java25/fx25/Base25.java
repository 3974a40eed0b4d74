package fx25;

public class Base25 {
    protected final int base;

    public Base25(int base) {
        this.base = base;
    }
}
