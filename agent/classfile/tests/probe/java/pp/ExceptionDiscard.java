package pp;

import pt.Log;

public class ExceptionDiscard {
    public static int onUncaughtException(Throwable t) {
        Log.add("onUncaughtException " + Log.show(t));
        return -1;
    }

    public static int onReturn(int rv) {
        return rv;
    }
}
