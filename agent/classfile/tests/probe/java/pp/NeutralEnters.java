package pp;

// onEnter overloads of every return type; the marker parameter tells them apart.
public class NeutralEnters {
    public static int onEnter(int m) { return 7; }
    public static short onEnter(short m) { return 7; }
    public static byte onEnter(byte m) { return 7; }
    public static long onEnter(long m) { return 7; }
    public static boolean onEnter(boolean m) { return true; }
    public static char onEnter(char m) { return 'x'; }
    public static float onEnter(float m) { return 7; }
    public static double onEnter(double m) { return 7; }
    public static String onEnter(String m) { return "seven"; }
    public static int[] onEnter(int[] m) { return new int[1]; }
    public static void onEnter(Object m) { throw new IllegalStateException(); }
}
