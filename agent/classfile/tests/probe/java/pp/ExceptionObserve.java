package pp;

import pt.Log;

public class ExceptionObserve {
    public static void onUncaughtException(Throwable t, Object p1, Object thiz, Object rv) {
        Log.add("onUncaughtException " + Log.show(t) + " p1=" + Log.show(p1) + " this=" + Log.show(thiz) + " rv="
                + Log.show(rv));
    }
}
