import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Supplier;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * Keeps count of the objects it makes, for exact allocation recording:
 * "ExactAllocations P N how". A pool of three "worker-" threads is made and
 * has run a task before "ready" is printed. Then, by how:
 * "now" goes on at once; "wait" first reads a line from standard input (an
 * agent attaches in between); "restart" keeps the workers making Churn
 * objects while main records Made objects and Plugin objects of a plugin
 * loader of its own each round (through a constructor reference, whose
 * class the JVM generates; the loader is dropped), stops and starts the
 * recording five times (the agent runs from the start), stops the workers,
 * and makes N Plugin objects of one more loader.
 * Last, main makes N Made objects, each worker N Pooled objects through a
 * stream, all kept; the program prints "made main=.. pool=.." and captures
 * a performance snapshot to P.
 */
public class ExactAllocations {
  static final class Made {
    final int value;

    Made(int value) {
      this.value = value;
    }
  }

  static final class Pooled {
    final int value;

    Pooled(int value) {
      this.value = value;
    }
  }

  public static final class Plugin {
    public static Supplier<Object> maker() {
      return Plugin::new;
    }
  }

  static final class Churn {
    final long value;

    Churn(long value) {
      this.value = value;
    }
  }

  static volatile boolean ourStopChurn;
  static volatile Object ourSink;

  static Made[] makeInMain(int n) {
    Made[] made = new Made[n];
    for (int i = 0; i < n; i++) {
      made[i] = new Made(i);
    }
    return made;
  }

  static Pooled[] makeInPool(int n) {
    return IntStream.range(0, n).mapToObj(i -> new Pooled(i)).toArray(Pooled[]::new);
  }

  static void churn() {
    Churn[] ring = new Churn[1024];
    for (long i = 0; !ourStopChurn; i++) {
      ring[(int) (i & 1023)] = new Churn(i);
    }
    ourSink = ring;
  }

  // Plugin objects of a new loader that sees the program's class path only.
  static Object[] makePlugins(int n) throws Exception {
    String[] path = System.getProperty("java.class.path").split(File.pathSeparator);
    URL[] urls = new URL[path.length];
    for (int i = 0; i < path.length; i++) {
      urls[i] = new File(path[i]).toURI().toURL();
    }
    try (URLClassLoader loader = new URLClassLoader(urls, null)) {
      @SuppressWarnings("unchecked")
      Supplier<Object> maker = (Supplier<Object>) loader.loadClass("ExactAllocations$Plugin").getMethod("maker")
          .invoke(null);
      Object[] made = new Object[n];
      for (int i = 0; i < n; i++) {
        made[i] = maker.get();
      }
      return made;
    }
  }

  static Method callback(String name, Class<?>... parameters) throws Exception {
    return Class.forName("com.tessaro.runtime.Callback").getMethod(name, parameters);
  }

  // Stops and starts exact recording while the workers churn; what main
  // makes before each stop belongs to a recording that the start clears.
  static void restart(ExecutorService pool) throws Exception {
    Method stop = callback("stopAllocationRecording");
    Method start = callback("startAllocationRecording", int.class, int.class, long.class, String.class);
    List<CompletableFuture<Void>> churning = IntStream.range(0, 3)
        .mapToObj(t -> CompletableFuture.runAsync(ExactAllocations::churn, pool)).collect(Collectors.toList());
    for (int round = 0; round < 5; round++) {
      ourSink = makeInMain(1000);
      ourSink = makePlugins(1000);
      stop.invoke(null);
      ourSink = makeInMain(1000);
      ourSink = makePlugins(1000);
      Object refused = start.invoke(null, 1, 0, 2L, null);
      if (refused != null) {
        throw new IllegalStateException("start refused: " + refused);
      }
    }
    ourStopChurn = true;
    churning.forEach(CompletableFuture::join);
    ourSink = makePlugins(ourPluginCount);
  }

  static int ourPluginCount;

  public static void main(String[] args) throws Exception {
    String path = args[0];
    int n = Integer.parseInt(args[1]);
    AtomicInteger workers = new AtomicInteger();
    ExecutorService pool = Executors.newFixedThreadPool(3, r -> new Thread(r, "worker-" + workers.incrementAndGet()));
    CountDownLatch started = new CountDownLatch(3);
    for (int t = 0; t < 3; t++) {
      pool.submit(() -> {
        started.countDown();
        started.await();
        return null;
      });
    }
    started.await();
    System.out.println("ready");
    if (args[2].equals("wait")) {
      new BufferedReader(new InputStreamReader(System.in)).readLine();
    } else if (args[2].equals("restart")) {
      ourPluginCount = n;
      restart(pool);
    }
    Made[] made = makeInMain(n);
    List<CompletableFuture<Pooled[]>> tasks = IntStream.range(0, 3)
        .mapToObj(t -> CompletableFuture.supplyAsync(() -> makeInPool(n), pool)).collect(Collectors.toList());
    long pooled = tasks.stream().mapToLong(task -> task.join().length).sum();
    pool.shutdown();
    System.out.println("made main=" + made.length + " pool=" + pooled);
    try {
      System.out.println("result: " + callback("captureSnapshot", String.class, int.class, long.class)
          .invoke(null, path, 0, 0L));
    } catch (InvocationTargetException e) {
      System.out.println("exception: " + e.getCause());
    }
  }
}
