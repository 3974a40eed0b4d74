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
 * A plugin host: it loads the plugin from the directory named by the first
 * argument through a loader of its own whose parent is the platform loader,
 * so the plugin sees the JDK and nothing of the host's class path, and runs
 * the plugin's task the number of times the second argument gives, from a
 * pool. It prints the sum of the results and the calls that failed.
 */
public class PluginHost {
  public static void main(String[] args) throws Exception {
    final int calls = Integer.parseInt(args[1]);
    URL[] urls = {new File(args[0]).toURI().toURL()};
    try (URLClassLoader loader = new URLClassLoader(urls, ClassLoader.getPlatformClassLoader())) {
      final IntUnaryOperator task =
          (IntUnaryOperator) loader.loadClass("plugin.Task").getDeclaredConstructor().newInstance();
      ExecutorService pool = Executors.newFixedThreadPool(4);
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
      pool.shutdown();
      if (!pool.awaitTermination(1, TimeUnit.MINUTES)) throw new IllegalStateException("pool did not end");
      System.out.println("plugin sum " + result[0] + ", failed calls " + result[1]);
    }
  }
}
