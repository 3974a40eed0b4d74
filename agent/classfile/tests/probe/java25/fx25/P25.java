package fx25;

public class P25 {
    static final StringBuilder log = new StringBuilder();

    public static void onEnter(Object thiz, Object[] params) {
        log.append("onEnter ").append(thiz.getClass().getSimpleName()).append(' ')
                .append(java.util.Arrays.toString(params)).append('\n');
    }

    public static void onUncaughtException(Throwable t, Object thiz) {
        log.append("onUncaughtException ").append(t.getMessage()).append(' ')
                .append(((Flex) thiz).v).append('\n');
    }
}
