import java.net.URI;
import java.nio.file.FileSystem;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Collections;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;

/**
 * Loads JDK classes until the JVM has N loaded, prints "ready" and the
 * count, and waits for a line on standard input: the program an agent is
 * attached to.
 */
public class Loaded {
  public static void main(String[] args) throws Exception {
    int target = Integer.parseInt(args[0]);
    FileSystem jrt = FileSystems.getFileSystem(URI.create("jrt:/"));
    List<String> names;
    try (Stream<Path> files = Files.walk(jrt.getPath("/modules"))) {
      names = files.map(Path::toString).filter(p -> p.endsWith(".class") && !p.endsWith("module-info.class"))
          .map(p -> p.substring(p.indexOf('/', 9) + 1, p.length() - 6).replace('/', '.')).sorted().collect(Collectors.toList());
    }
    int loaded = java.lang.management.ManagementFactory.getClassLoadingMXBean().getLoadedClassCount();
    for (String name : names) {
      if (loaded >= target) break;
      try {
        Class.forName(name, false, ClassLoader.getSystemClassLoader());
      } catch (Throwable t) {
        continue;
      }
      loaded = java.lang.management.ManagementFactory.getClassLoadingMXBean().getLoadedClassCount();
    }
    System.out.println("ready " + loaded);
    System.in.read();
  }
}
