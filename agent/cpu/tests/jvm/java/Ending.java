import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.MalformedURLException;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.IntStream;

/**
 * Programs whose threads end the ways a program's threads do, each
 * printing "cpu <thread> <ns>" for the CPU time (ThreadMXBean) of its own
 * threads: main's since main began, a busy part's while it ran, a short
 * thread's whole time; and nothing else on standard output but the lines
 * named here. The last argument is the CPU time in ms each busy part
 * spends.
 * "spin": main spins and returns.
 * "waitspin": main prints "ready", waits for a line, then spins and returns.
 * "daemons": two daemon threads spin on while main spins and returns; main
 * prints their CPU time as it returns.
 * "exit": a worker spins and calls System.exit(3) while main waits for it.
 * "afterreturn": main starts a worker and returns; the worker prints
 * "ready", waits for a line, spins and ends.
 * "captures P": four threads at a time spin 3 ms and end, 200 in all,
 * while main captures performance snapshots to P0, P1, ... until they are
 * all done; prints "captures <n>".
 * "finalizers": objects whose finalize() spins 2 ms become garbage until
 * the Finalizer has spent that much CPU in them; once it has finalized
 * them all, main prints the Finalizer's CPU time (ThreadMXBean) since main
 * began.
 * "native": a native thread spins that long before it attaches itself to
 * the JVM as "native-attached", then spins in Java and detaches; the
 * library is the property ending.native.
 * "attachchurn": threads start, a processor's worth at a time, half of
 * them native threads that spin 1 ms before they attach themselves and 1 ms
 * in Java, half the JVM's that spin 1 ms, until main has printed "ready"
 * and read a line; then ten such waves of threads that spin that long:
 * "attached-R-I" report their time in Java, "made-R-I" their whole time.
 * "burst <threads> [<k>] <ms>": that many short threads, k (default 1)
 * processors' worth at a time, each spinning 1 to ms of CPU (none for 0),
 * a third of them blocking once on a contended lock that each holds for
 * 1 ms of CPU, a quarter catching a parse failure, one in a hundred
 * loading a class in a loader of its own; half are a request pool's, whose
 * idle threads end after a millisecond, half plain threads.
 * Each reports its whole CPU time as its run ends.
 */
public class Ending {
  static volatile long sink;

  static double mix(int i) {
    return Math.sqrt(i) * Math.sin(i);
  }

  // Spins until the thread has used ms more CPU; a wall-clock bound keeps a
  // starved run finite. The CPU time used meanwhile.
  static long spin(ThreadMXBean mx, long ms) {
    long from = mx.getCurrentThreadCpuTime();
    long cpuEnd = from + ms * 1000000L;
    long wallEnd = System.nanoTime() + 20 * ms * 1000000L;
    long now;
    while ((now = mx.getCurrentThreadCpuTime()) < cpuEnd && System.nanoTime() < wallEnd) {
      sink += (long) IntStream.range(0, 5000).mapToDouble(Ending::mix).filter(x -> x > 0).sum();
    }
    return now - from;
  }

  static void report(String thread, long ns) {
    System.out.println("cpu " + thread + " " + ns);
    System.out.flush();
  }

  static void ready() throws Exception {
    System.out.println("ready");
    System.out.flush();
    new BufferedReader(new InputStreamReader(System.in)).readLine();
  }

  static class Costly {
    static final AtomicLong ourSpentNs = new AtomicLong();
    static ThreadMXBean ourMx;
    final int id;

    Costly(int id) {
      this.id = id;
    }

    static final AtomicLong ourFinalized = new AtomicLong();

    @Override
    protected void finalize() {
      ourSpentNs.addAndGet(spin(ourMx, 2));
      sink += id;
      ourFinalized.incrementAndGet();
    }
  }

  static String capture(String path) throws Exception {
    Method method = Class.forName("com.tessaro.runtime.Callback").getMethod("captureSnapshot", String.class,
        int.class, long.class);
    try {
      return String.valueOf(method.invoke(null, path, 0, 0L));
    } catch (InvocationTargetException e) {
      return "exception: " + e.getCause();
    }
  }

  static native boolean runAttached(String name, long ms);

  static final Object GATE = new Object();

  // A short thread's work: spins, a third of the time takes the gate that
  // the others of that third wait for, and spins the rest. (No sleep: the
  // samplers give a sleeping thread's callers its wall time.)
  static void request(ThreadMXBean mx, int k, long ms) {
    spin(mx, ms / 2);
    if (k % 3 == 0) {
      synchronized (GATE) {
        spin(mx, 1);
      }
    }
    // A bad header, a plugin loaded anew: exception and class-loading rows
    // that name the thread.
    if (k % 4 == 1) {
      try {
        sink += Integer.parseInt("x-" + k);
      } catch (NumberFormatException e) {
        sink += e.getMessage().length();
      }
    }
    if (k % 100 == 7) {
      try {
        Class.forName(Costly.class.getName(), true, new URLClassLoader(CLASS_PATH, null));
      } catch (ClassNotFoundException e) {
        throw new IllegalStateException(e);
      }
    }
    spin(mx, ms - ms / 2);
  }

  static final URL[] CLASS_PATH = Arrays.stream(System.getProperty("java.class.path").split(File.pathSeparator))
      .map(Ending::url).toArray(URL[]::new);

  static URL url(String path) {
    try {
      return new File(path).toURI().toURL();
    } catch (MalformedURLException e) {
      throw new IllegalArgumentException(e);
    }
  }

  // The threads' CPU time at the end of their run, by name.
  static Map<String, Long> burst(ThreadMXBean mx, int threads, int processors, int maxMs) throws Exception {
    Map<String, Long> own = new ConcurrentHashMap<>();
    Random random = new Random(7);
    AtomicInteger made = new AtomicInteger();
    ThreadPoolExecutor pool = new ThreadPoolExecutor(0, Integer.MAX_VALUE, 1, TimeUnit.MILLISECONDS,
        new SynchronousQueue<>(), task -> new Thread(() -> {
          task.run();
          own.put(Thread.currentThread().getName(), mx.getCurrentThreadCpuTime());
        }, "request-" + made.getAndIncrement()));
    int k = 0;
    while (made.get() < threads / 2) {
      List<CompletableFuture<Void>> wave = new ArrayList<>();
      for (int i = 0; i < processors; i++) {
        int n = k++;
        long ms = maxMs == 0 ? 0 : 1 + random.nextInt(maxMs);
        wave.add(CompletableFuture.runAsync(() -> request(mx, n, ms), pool));
      }
      wave.forEach(CompletableFuture::join);
    }
    pool.shutdown();
    for (int started = 0; started < threads - threads / 2; started += processors) {
      List<Thread> wave = new ArrayList<>();
      for (int i = 0; i < processors && started + i < threads - threads / 2; i++) {
        int n = k++;
        long ms = maxMs == 0 ? 0 : 1 + random.nextInt(maxMs);
        wave.add(new Thread(() -> {
          request(mx, n, ms);
          own.put(Thread.currentThread().getName(), mx.getCurrentThreadCpuTime());
        }, "plain-" + (started + i)));
      }
      wave.forEach(Thread::start);
      for (Thread t : wave) {
        t.join();
      }
    }
    if (!pool.awaitTermination(30, TimeUnit.SECONDS)) {
      throw new IllegalStateException("the request pool does not end");
    }
    return own;
  }

  // Called by the native thread once it is attached; the churn's threads
  // are not measured.
  static void attachedWork(long ms) {
    long used = spin(ManagementFactory.getThreadMXBean(), ms);
    if (!Thread.currentThread().getName().startsWith("churn")) {
      report(Thread.currentThread().getName(), used);
    }
  }

  // A processor's worth of threads at once: half of them native threads
  // that spin ms natively and ms in Java, attached as
  // <prefix>attached-<round>-<i>, half the JVM's, <prefix>made-<round>-<i>,
  // that run the body.
  static void wave(String prefix, int round, long ms, Runnable body) throws Exception {
    int processors = Runtime.getRuntime().availableProcessors();
    List<Thread> wave = new ArrayList<>();
    for (int i = 0; i < processors; i++) {
      String name = round + "-" + i;
      wave.add(i % 2 == 0 ? new Thread(() -> {
        if (!runAttached(prefix + "attached-" + name, ms)) {
          throw new IllegalStateException("the native thread failed");
        }
      }, "starter-" + name) : new Thread(body, prefix + "made-" + name));
    }
    wave.forEach(Thread::start);
    for (Thread t : wave) {
      t.join();
    }
  }

  public static void main(String[] args) throws Exception {
    ThreadMXBean mx = ManagementFactory.getThreadMXBean();
    long mainFrom = mx.getCurrentThreadCpuTime();
    long ms = Long.parseLong(args[args.length - 1]);
    switch (args[0]) {
      case "spin":
        spin(mx, ms);
        report("main", mx.getCurrentThreadCpuTime() - mainFrom);
        return;
      case "waitspin": {
        ready();
        long from = mx.getCurrentThreadCpuTime();
        spin(mx, ms);
        report("main", mx.getCurrentThreadCpuTime() - from);
        return;
      }
      case "daemons": {
        List<Thread> daemons = new ArrayList<>();
        for (int i = 0; i < 2; i++) {
          Thread daemon = new Thread(() -> {
            while (true) {
              spin(mx, 10);
            }
          }, "daemon-" + i);
          daemon.setDaemon(true);
          daemons.add(daemon);
        }
        daemons.forEach(Thread::start);
        spin(mx, ms);
        for (Thread daemon : daemons) {
          report(daemon.getName(), mx.getThreadCpuTime(daemon.getId()));
        }
        report("main", mx.getCurrentThreadCpuTime() - mainFrom);
        return;
      }
      case "exit": {
        Thread worker = new Thread(() -> {
          report("worker", spin(mx, ms));
          System.exit(3);
        }, "worker");
        worker.start();
        worker.join();
        throw new IllegalStateException("System.exit returned");
      }
      case "afterreturn": {
        Thread worker = new Thread(() -> {
          try {
            ready();
          } catch (Exception e) {
            throw new IllegalStateException(e);
          }
          report("worker", spin(mx, ms));
        }, "worker");
        worker.start();
        return;
      }
      case "captures": {
        // The pool's threads report their time too, as they end.
        AtomicInteger workers = new AtomicInteger();
        ExecutorService pool = Executors.newFixedThreadPool(4, task -> new Thread(() -> {
          task.run();
          report(Thread.currentThread().getName(), mx.getCurrentThreadCpuTime());
        }, "worker-" + workers.getAndIncrement()));
        List<Future<?>> done = new ArrayList<>();
        for (int i = 0; i < 200; i++) {
          int n = i;
          done.add(pool.submit(() -> {
            Thread brief = new Thread(() -> {
              spin(mx, 3);
              report(Thread.currentThread().getName(), mx.getCurrentThreadCpuTime());
            }, "brief-" + n);
            brief.start();
            brief.join();
            return null;
          }));
        }
        pool.shutdown();
        int captures = 0;
        while (!pool.isTerminated()) {
          String result = capture(args[1] + captures++);
          if (!result.equals("null")) {
            throw new IllegalStateException(result);
          }
        }
        for (Future<?> f : done) {
          f.get();
        }
        System.out.println("captures " + captures);
        report("main", mx.getCurrentThreadCpuTime() - mainFrom);
        return;
      }
      case "finalizers": {
        Costly.ourMx = mx;
        long finalizer = finalizerId();
        long finalizerFrom = mx.getThreadCpuTime(finalizer);
        int made = 0;
        // A batch at a time, each finalized before the next: the Finalizer
        // rests when main reads its time.
        long wallEnd = System.nanoTime() + 30000000000L;
        while (Costly.ourSpentNs.get() < ms * 1000000L && System.nanoTime() < wallEnd) {
          for (int i = 0; i < 50; i++) {
            sink += new Costly(made++).id;
          }
          while (Costly.ourFinalized.get() < made && System.nanoTime() < wallEnd) {
            System.gc();
            Thread.sleep(5);
          }
        }
        report("Finalizer", mx.getThreadCpuTime(finalizer) - finalizerFrom);
        report("main", mx.getCurrentThreadCpuTime() - mainFrom);
        return;
      }
      case "attachchurn": {
        System.load(System.getProperty("ending.native"));
        // Threads start and native threads attach all the time while the
        // agent attaches.
        AtomicBoolean attached = new AtomicBoolean();
        AtomicReference<Exception> failure = new AtomicReference<>();
        Thread churn = new Thread(() -> {
          try {
            for (int round = 0; !attached.get(); round++) {
              wave("churn-", round, 1, () -> spin(mx, 1));
            }
          } catch (Exception e) {
            failure.set(e);
          }
        }, "churn");
        churn.start();
        ready();
        attached.set(true);
        churn.join();
        if (failure.get() != null) {
          throw failure.get();
        }
        for (int round = 0; round < 10; round++) {
          wave("", round, ms, () -> {
            spin(mx, ms);
            report(Thread.currentThread().getName(), mx.getCurrentThreadCpuTime());
          });
        }
        return;
      }
      case "burst": {
        int atOnce = Runtime.getRuntime().availableProcessors() * (args.length > 3 ? Integer.parseInt(args[2]) : 1);
        burst(mx, Integer.parseInt(args[1]), atOnce, (int) ms).forEach(Ending::report);
        report("main", mx.getCurrentThreadCpuTime() - mainFrom);
        return;
      }
      case "native": {
        System.load(System.getProperty("ending.native"));
        if (!runAttached("native-attached", ms)) {
          throw new IllegalStateException("the native thread failed");
        }
        report("main", mx.getCurrentThreadCpuTime() - mainFrom);
        return;
      }
      default:
        throw new IllegalArgumentException(args[0]);
    }
  }

  static long finalizerId() {
    return Thread.getAllStackTraces().keySet().stream().filter(t -> t.getName().equals("Finalizer"))
        .mapToLong(Thread::getId).findFirst().orElseThrow(IllegalStateException::new);
  }
}
