package pp;

import pt.Log;

public class EnterAll {
    public static void onEnter(Object p1, long p2, int p1i, double p1d, Object p9, Object[] params, Object thiz,
                               String name, String sig, String types, Class<?> cls) {
        Log.add("onEnter p1=" + Log.show(p1) + " p2=" + p2 + " p1i=" + p1i + " p1d=" + p1d + " p9=" + Log.show(p9)
                + " params=" + Log.show(params) + " this=" + Log.show(thiz) + " " + name + " " + sig + " " + types
                + " " + Log.show(cls));
    }
}
