package pp;

import pt.Log;

public class NeutralShapes {
    public static int onReturn(long a, int rv) {
        Log.add("onReturn");
        return 5;
    }

    public static void onUncaughtException(Throwable t) {
        try {
            Log.add("onUncaughtException");
        } catch (RuntimeException e) {
            Log.add("failed");
        }
    }

    // Not static: never a callback.
    public int onEnter() {
        return 3;
    }
}
