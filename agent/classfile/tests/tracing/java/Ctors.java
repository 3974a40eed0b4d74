import com.tessaro.runtime.Callback;

// Constructors that fail before, inside and after their super(...) or
// this(...) call. main prints, per case, what it caught and how many exits
// by exception the runtime class saw meanwhile (none without the
// instrumentation).
public class Ctors {
    static int parse(String text) {
        return Integer.parseInt(text);
    }

    static class Base {
        final int value;

        Base(int value) {
            if (value < 0) throw new IllegalArgumentException("negative " + value);
            this.value = value;
        }
    }

    static class Arg extends Base {
        Arg(String text) {
            super(parse(text));
        }
    }

    static class Chained extends Base {
        Chained(String text) {
            this(parse(text), text.length());
        }

        Chained(int value, int length) {
            super(value - length);
        }
    }

    static int check(int value) {
        if (value > 9) throw new IllegalStateException("too big " + value);
        return value;
    }

    static class Field extends Base {
        final int limit = check(value);

        Field(int value) {
            super(value);
        }
    }

    static class Block extends Base {
        {
            if (value == 7) throw new IllegalStateException("seven");
        }

        Block(int value) {
            super(value);
        }
    }

    final String name = "outer";

    class Inner extends Base {
        Inner(String text) {
            super(parse(text) + name.length());
        }
    }

    static class Deep {
        final Deep next;

        Deep(int n) {
            this(n > 0 ? new Deep(n - 1) : null, n);
        }

        Deep(Deep next, int n) {
            this.next = next;
        }
    }

    interface Attempt {
        Object make();
    }

    static void attempt(String name, Attempt attempt) {
        int before = Callback.exitsByException;
        String outcome;
        try {
            outcome = "made " + attempt.make().getClass().getSimpleName();
        } catch (RuntimeException | StackOverflowError e) {
            outcome = e.getClass().getSimpleName();
        }
        System.out.println(name + ": " + outcome + ", exits by exception " + (Callback.exitsByException - before));
    }

    public static void main(String[] args) {
        Ctors outer = new Ctors();
        attempt("argument", () -> new Arg("x"));
        attempt("base", () -> new Arg("-1"));
        attempt("chained argument", () -> new Chained("x"));
        attempt("chained base", () -> new Chained("0"));
        attempt("field", () -> new Field(12));
        attempt("block", () -> new Block(7));
        attempt("inner", () -> outer.new Inner("x"));
        attempt("anonymous", () -> new Base(parse("-3")) {});
        attempt("made", () -> new Chained("12"));
        System.out.println("overflow: " + attemptOverflow());
    }

    static String attemptOverflow() {
        try {
            return "made " + new Deep(10000000).getClass().getSimpleName();
        } catch (StackOverflowError e) {
            return e.getClass().getSimpleName();
        }
    }
}
