package pt;

// What the probe callbacks received, in call order.
public class Log {
    private static final StringBuilder lines = new StringBuilder();

    public static void add(String line) {
        lines.append(line).append('\n');
    }

    public static String take() {
        String out = lines.toString();
        lines.setLength(0);
        return out;
    }

    public static String show(Object value) {
        if (value == null) return "null";
        if (value instanceof Object[]) return java.util.Arrays.toString((Object[]) value);
        if (value instanceof Class) return "class " + ((Class<?>) value).getName();
        if (value instanceof Throwable) return value.getClass().getSimpleName() + ":" + ((Throwable) value).getMessage();
        if (value instanceof Target) return "Target#" + ((Target) value).field;
        return value.getClass().getSimpleName() + ":" + value;
    }
}
