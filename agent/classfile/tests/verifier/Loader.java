import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

// Links every shard-th class of a list (Class.forName without initializing,
// then getDeclaredMethods, which links and so verifies the class) and prints
// each failure as "<class> <throwable class>", then the number linked.
public class Loader {
    public static void main(String[] args) throws Exception {
        List<String> names = Files.readAllLines(Path.of(args[0]));
        int shard = Integer.parseInt(args[1]);
        int count = Integer.parseInt(args[2]);
        ClassLoader loader = ClassLoader.getSystemClassLoader();
        StringBuilder out = new StringBuilder();
        int linked = 0;
        for (int i = shard; i < names.size(); i += count) {
            String name = names.get(i);
            try {
                Class.forName(name, false, loader).getDeclaredMethods();
                linked++;
            } catch (Throwable t) {
                out.append(name).append(' ').append(t.getClass().getName()).append('\n');
                System.err.println(name + ": " + t);
            }
        }
        out.append("linked ").append(linked).append('\n');
        System.out.print(out);
    }
}
