package pp;

import pt.Log;

public class HandProbe {
    public static void onReturn(int rv, int b) {
        Log.add("onReturn rv=" + rv + " b=" + b);
    }

    public static void onUncaughtException(Throwable t, int b) {
        Log.add("onUncaughtException " + Log.show(t) + " b=" + b);
    }
}
