package pt;

// Runs the named calls; after each prints what the callbacks logged and
// the call's result or exception.
public class Main {
    interface Call {
        Object run() throws Throwable;
    }

    static void call(String name, Call call) {
        Object result;
        try {
            result = Log.show(call.run());
        } catch (Throwable t) {
            result = "threw " + Log.show(t);
        }
        System.out.print(Log.take());
        System.out.println(name + " = " + result);
    }

    public static void main(String[] args) {
        for (String name : args) {
            switch (name) {
                case "add": call(name, () -> Target.add(3, 4)); break;
                case "mix": call(name, () -> new Target(1).mix(true, 'A', 1.5f, 2.5, (byte) 3, (short) 4, 100L, "s")); break;
                case "hello": call(name, () -> { new Target(2).hello("w"); return null; }); break;
                case "reassign": call(name, () -> new Target(3).reassign(5, 10L)); break;
                case "inc": call(name, () -> new Target(4).inc(7)); break;
                case "fail1": call(name, () -> new Target(6).fail(1)); break;
                case "fail0": call(name, () -> new Target(6).fail(-3)); break;
                case "str": call(name, () -> new Target(7).str("x")); break;
                case "dbl": call(name, () -> new Target(8).dbl(1.25f)); break;
                case "three": call(name, () -> { Target t = new Target(9); return t.three(0) + "," + t.three(1) + "," + t.three(2); }); break;
                case "sw": call(name, () -> { Target t = new Target(9); return t.sw(1) + "," + t.sw(7); }); break;
                case "out": call(name, () -> { Target.out(1, "a", 2L); return null; }); break;
                case "ctor": call(name, () -> new Target().field); break;
                case "ctorString": call(name, () -> new Target("abc").field); break;
                case "ctorNull": call(name, () -> new Target((String) null).field); break;
                case "sub": call(name, () -> new Sub().twice(3)); break;
                case "subBoom": call(name, () -> new Sub().boom(1)); break;
                case "sub2Boom": call(name, () -> new Sub2().boom(2)); break;
                case "sub2": call(name, () -> new Sub2().twice(4)); break;
                case "old": call(name, () -> Old.name()); break;
                case "enters": call(name, () -> pp.NeutralEnters.onEnter(1) + " " + pp.NeutralEnters.onEnter((short) 1)
                        + " " + pp.NeutralEnters.onEnter((byte) 1) + " " + pp.NeutralEnters.onEnter(1L) + " "
                        + pp.NeutralEnters.onEnter(false) + " " + (int) pp.NeutralEnters.onEnter('a') + " "
                        + pp.NeutralEnters.onEnter(1f) + " " + pp.NeutralEnters.onEnter(1d) + " "
                        + pp.NeutralEnters.onEnter("s") + " " + java.util.Arrays.toString(pp.NeutralEnters.onEnter(new int[0])));
                        pp.NeutralEnters.onEnter(new Object()); break;
                default: throw new IllegalArgumentException(name);
            }
        }
    }
}
