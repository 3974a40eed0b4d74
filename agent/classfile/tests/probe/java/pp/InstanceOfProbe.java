package pp;

import pt.Log;

public class InstanceOfProbe {
    public static void onEnter(Object thiz) {
        Log.add("onEnter " + thiz.getClass().getSimpleName());
    }

    public static void onReturn(Object rv, Object thiz) {
        Log.add("onReturn " + Log.show(rv) + " " + thiz.getClass().getSimpleName());
    }
}
