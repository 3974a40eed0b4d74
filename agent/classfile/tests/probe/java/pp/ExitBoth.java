package pp;

import pt.Log;

public class ExitBoth {
    public static void onExit(Object rv, Throwable t, long ms) {
        Log.add("onExit rv=" + Log.show(rv) + " t=" + Log.show(t) + " ms=" + ms);
    }
}
