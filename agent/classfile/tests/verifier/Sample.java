import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.function.Function;
import java.util.stream.Collectors;

// Source for comparing the output of an edited javac with the original's:
// generics, lambdas, switches, records, inner classes and exceptions.
public class Sample<T extends Comparable<T>> {
    sealed interface Shape permits Circle, Square {}
    record Circle(double radius) implements Shape {}
    record Square(double side) implements Shape {}

    private final List<T> items = new ArrayList<>();

    static double area(Shape shape) {
        if (shape instanceof Circle c) return Math.PI * c.radius() * c.radius();
        if (shape instanceof Square s) return s.side() * s.side();
        throw new IllegalArgumentException(String.valueOf(shape));
    }

    static String name(int day) {
        switch (day) {
            case 1: return "Mon";
            case 2: return "Tue";
            case 100: return "far";
            default: return "day" + day;
        }
    }

    static int kind(String text) {
        return switch (text) {
            case "alpha", "beta" -> 1;
            case "gamma" -> 2;
            default -> text.length();
        };
    }

    void add(T item) {
        items.add(item);
    }

    T max() {
        T best = null;
        for (T item : items) {
            if (best == null || item.compareTo(best) > 0) best = item;
        }
        return best;
    }

    class Counter {
        int count;

        void bump() {
            synchronized (this) {
                count += items.size();
            }
        }
    }

    static Map<Integer, List<String>> byLength(List<String> words) {
        return words.stream().collect(Collectors.groupingBy(String::length, TreeMap::new, Collectors.toList()));
    }

    static int parse(String text) {
        try {
            return Integer.parseInt(text);
        } catch (NumberFormatException e) {
            return -1;
        } finally {
            System.out.flush();
        }
    }

    public static void main(String[] args) {
        Sample<String> sample = new Sample<>();
        Function<String, String> upper = s -> s.toUpperCase();
        for (String arg : args) sample.add(upper.apply(arg));
        Runnable r = new Runnable() {
            @Override
            public void run() {
                System.out.println(sample.max() + " " + area(new Circle(2)) + name(2) + kind("beta"));
            }
        };
        r.run();
        System.out.println(byLength(List.of("a", "bb", "cc", "ddd")) + " " + parse("12") + parse("x"));
        long total = 0;
        for (int i = 0; i < 1000; i++) total += (i % 7 == 0) ? i : -i;
        System.out.println(total);
    }
}
