package pp;

import pt.Log;

public class OutParams {
    public static void onEnter(Object[] params) {
        Log.add("onEnter " + Log.show(params));
        for (int i = 0; i < params.length; i++) {
            Object p = params[i];
            if (p instanceof Integer) params[i] = (Integer) p + 100;
            if (p instanceof Long) params[i] = (Long) p + 1000;
            if (p instanceof String) params[i] = p + "#";
        }
    }
}
