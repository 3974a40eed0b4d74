package pp;

import pt.Log;

public class ReturnObserve {
    public static int onEnter() {
        Log.add("onEnter");
        return 42;
    }

    public static void onReturn(Object rv, int p1, long p2, int entered, long ms, Object thiz, Throwable none) {
        Log.add("onReturn rv=" + Log.show(rv) + " p1=" + p1 + " p2=" + p2 + " entered=" + entered + " ms=" + ms
                + " this=" + Log.show(thiz) + " none=" + Log.show(none));
    }
}
