package pt;

import java.lang.reflect.InvocationTargetException;

// Calls the static f(int, int) of a hand-assembled class for each pair of
// arguments; loading the class runs the verifier over it.
public class Hand {
    public static void main(String[] args) throws Exception {
        Class<?> c = Class.forName(args[0]);
        for (int i = 1; i + 1 < args.length; i += 2) {
            Object result;
            try {
                result = c.getMethod("f", int.class, int.class)
                        .invoke(null, Integer.parseInt(args[i]), Integer.parseInt(args[i + 1]));
            } catch (InvocationTargetException e) {
                result = "threw " + Log.show(e.getCause());
            }
            System.out.print(Log.take());
            System.out.println("f(" + args[i] + "," + args[i + 1] + ") = " + result);
        }
    }
}
