// Native declarations for the wrapping tests.
public class Natives {
    static native double mix(int a, long b, String c);
    private native void hidden();
    public native int[] open(int[][] a, boolean b, char c, float f, double d, short s, byte y);
    public static native void registerNatives();
    public void plain() {}
}
