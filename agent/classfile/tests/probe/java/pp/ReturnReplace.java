package pp;

import pt.Log;

public class ReturnReplace {
    public static int onReturn(int rv, long wide) {
        Log.add("onReturn rv=" + rv + " wide=" + wide);
        return rv * 10;
    }
}
