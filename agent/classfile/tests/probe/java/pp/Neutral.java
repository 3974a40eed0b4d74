package pp;

import pt.Log;

// Every callback changes or logs something, which neutral bodies must undo.
public class Neutral {
    public static int onEnter() {
        Log.add("onEnter");
        return 1;
    }

    public static int onReturn(int rv) {
        Log.add("onReturn");
        return rv + 1000;
    }

    public static int onUncaughtException(Throwable t) {
        Log.add("onUncaughtException");
        return -5;
    }
}
