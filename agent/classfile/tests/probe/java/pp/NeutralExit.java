package pp;

import pt.Log;

public class NeutralExit {
    public static int onExit(int rv, Throwable t) {
        Log.add("onExit");
        return 99;
    }
}
