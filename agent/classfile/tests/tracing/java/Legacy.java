// Constructors failing before and inside their super call, in classes the
// test marks as written before Java 6 (the JVM then infers their types
// itself): no lambdas, no string concatenation.
public class Legacy {
    static int parse(String text) {
        return Integer.parseInt(text);
    }

    static class Base {
        Base(int value) {
            if (value < 0) throw new IllegalArgumentException(String.valueOf(value));
        }
    }

    static class Arg extends Base {
        Arg(String text) {
            super(parse(text));
        }
    }

    public static void main(String[] args) {
        String[] inputs = {"x", "-1", "5"};
        for (int i = 0; i < inputs.length; i++) {
            try {
                new Arg(inputs[i]);
                System.out.println("made");
            } catch (RuntimeException e) {
                System.out.println(e.getClass().getName());
            }
        }
    }
}
