package pv;

// The probe the real-verifier test applies to every method of jdk.compiler:
// it touches what it receives so the calls cannot be skipped.
public class AllProbe {
    public static long calls;

    public static void onEnter(Object thiz, Object[] params) {
        calls += params.length;
    }

    public static void onExit(Object rv, Throwable t, long ms) {
        calls += ms;
    }
}
