package host;

import java.io.File;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.function.IntUnaryOperator;
import java.util.stream.IntStream;

/**
 * A plugin host: it deploys the plugin from the directory named by the
 * first argument through a loader of its own, and runs the plugin's task
 * the number of times the second argument gives, from a pool. It deploys
 * the plugin again, with a new loader each time, as often as the third
 * argument says (1 when absent); the fourth names the loaders ("-": no
 * name). By default a loader's parent is the platform loader, so the plugin
 * sees the JDK and nothing of the host's class path; with the fifth
 * argument "child-first" it looks in the plugin first and then asks the
 * host's loader, as servlet containers do. It prints the sum of the results
 * and the calls that failed.
 */
public class PluginHost {
  /** Looks in the plugin before it asks its parent, but for the JDK's classes. */
  static final class ChildFirstLoader extends URLClassLoader {
    ChildFirstLoader(String name, URL[] urls, ClassLoader parent) {
      super(name, urls, parent);
    }

    @Override
    protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
      synchronized (getClassLoadingLock(name)) {
        Class<?> found = findLoadedClass(name);
        if (found == null && !name.startsWith("java.")) {
          try {
            found = findClass(name);
          } catch (ClassNotFoundException e) {
            // Not the plugin's: the parent's.
          }
        }
        if (found == null) return super.loadClass(name, resolve);
        if (resolve) resolveClass(found);
        return found;
      }
    }
  }

  public static void main(String[] args) throws Exception {
    final int calls = Integer.parseInt(args[1]);
    int deploys = args.length > 2 ? Integer.parseInt(args[2]) : 1;
    String name = args.length > 3 && !args[3].equals("-") ? args[3] : null;
    boolean childFirst = args.length > 4 && args[4].equals("child-first");
    URL[] urls = {new File(args[0]).toURI().toURL()};
    long sum = 0;
    long failures = 0;
    ExecutorService pool = Executors.newFixedThreadPool(4);
    for (int d = 0; d < deploys; d++) {
      try (URLClassLoader loader = childFirst
          ? new ChildFirstLoader(name, urls, PluginHost.class.getClassLoader())
          : new URLClassLoader(name, urls, ClassLoader.getPlatformClassLoader())) {
        final IntUnaryOperator task =
            (IntUnaryOperator) loader.loadClass("plugin.Task").getDeclaredConstructor().newInstance();
        Future<long[]> outcome = pool.submit(() -> {
          long[] sumAndFailures = new long[2];
          IntStream.range(0, calls).forEach(i -> {
            try {
              sumAndFailures[0] += task.applyAsInt(i);
            } catch (Throwable t) {
              if (sumAndFailures[1]++ == 0) System.out.println("first failure: " + t);
            }
          });
          return sumAndFailures;
        });
        long[] result = outcome.get();
        sum += result[0];
        failures += result[1];
      }
    }
    pool.shutdown();
    if (!pool.awaitTermination(1, TimeUnit.MINUTES)) throw new IllegalStateException("pool did not end");
    System.out.println("plugin sum " + sum + ", failed calls " + failures);
  }
}
