package pp;

import pt.Log;

public class InstanceOfDiscard {
    public static int onUncaughtException(Throwable t) {
        Log.add("onUncaughtException " + Log.show(t));
        return 77;
    }
}
