package pp;

import pt.Log;

public class ClassRefProbe {
    public static void onEnter(Class<?> c, String name) {
        Log.add("onEnter " + Log.show(c) + " " + name);
    }
}
