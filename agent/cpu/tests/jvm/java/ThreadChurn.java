import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.TreeMap;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * Short-lived threads, in two forms.
 * "ThreadChurn <seconds>": starts threads, 16 at a time, for the given
 * seconds while a spinning thread keeps the process's CPU clock running; a
 * profiling signal then often lands in a thread the VM is still setting up.
 * Prints "churn ok" and the count at the end.
 * "ThreadChurn burn <threads per processor> <cpu ms> <waves> <socket>":
 * waves of threads, each burning that much CPU in a stream and reading its
 * own CPU time at its end.
 * "ThreadChurn restart <threads per processor> <cpu ms> <mode> <socket>":
 * one wave of threads that burn that much CPU three times; CPU profiling
 * is stopped after the first time and cleared and started again in the
 * mode after the second; each thread reads the CPU time it used since.
 * "ThreadChurn burst <threads> <socket>": a burst of short threads, half
 * of them a server's request pool whose idle threads end after a
 * millisecond, running requests of 2 to 10 ms of CPU, half plain threads of
 * 2 to 50 ms, a processor's worth at a time; each thread reads its own CPU
 * time at its end.
 * All three print "cpu <thread> <ns>" for every thread and hand the agent's
 * tables to the socket.
 */
public class ThreadChurn {
  static volatile long sink;
  static volatile boolean stop;

  public static void main(String[] args) throws Exception {
    if (args[0].equals("burst")) {
      burst(Integer.parseInt(args[1])).forEach((name, ns) -> System.out.println("cpu " + name + " " + ns));
      System.out.flush();
      writeTables(Integer.parseInt(args[2]));
      return;
    }
    if (args[0].equals("burn") || args[0].equals("restart")) {
      int count = Integer.parseInt(args[1]) * Runtime.getRuntime().availableProcessors();
      long cpuMs = Long.parseLong(args[2]);
      Map<String, Long> own = args[0].equals("burn") ? burnInWaves(count, cpuMs, Integer.parseInt(args[3]))
          : burnAcrossRestart(count, cpuMs, Long.parseLong(args[3]));
      own.forEach((name, ns) -> System.out.println("cpu " + name + " " + ns));
      System.out.flush();
      writeTables(Integer.parseInt(args[4]));
      return;
    }
    long end = System.nanoTime() + Long.parseLong(args[0]) * 1000000000L;
    Thread spinner = new Thread(() -> {
      long x = 0;
      while (!stop) {
        x += System.nanoTime() & 3;
      }
      sink += x;
    }, "spinner");
    spinner.start();
    long started = 0;
    Thread[] batch = new Thread[16];
    while (System.nanoTime() < end) {
      for (int i = 0; i < batch.length; i++) {
        batch[i] = new Thread(() -> sink += new byte[64].length, "short-" + (started + i));
        batch[i].start();
      }
      for (Thread t : batch) {
        t.join();
      }
      started += batch.length;
    }
    stop = true;
    spinner.join();
    System.out.println("churn ok " + started);
  }

  static double mix(int i) {
    return Math.sqrt(i) * Math.sin(i);
  }

  // Burns until the thread has used cpuMs more; a wall-clock bound keeps a
  // starved run finite. Returns the thread's whole CPU time.
  static long burn(ThreadMXBean mx, long cpuMs) {
    long cpuEnd = mx.getCurrentThreadCpuTime() + cpuMs * 1000000L;
    long wallEnd = System.nanoTime() + 40 * cpuMs * 1000000L;
    long used;
    while ((used = mx.getCurrentThreadCpuTime()) < cpuEnd && System.nanoTime() < wallEnd) {
      sink += (long) IntStream.range(0, 20000).mapToDouble(ThreadChurn::mix).filter(x -> x > 0).sum();
    }
    return used;
  }

  interface Body {
    long run(ThreadMXBean mx) throws Exception;
  }

  interface Meanwhile {
    void run() throws Exception;
  }

  // Runs the body in that many new threads at once, and meanwhile the
  // caller's part; what each thread returned, by name.
  static Map<String, Long> wave(String prefix, int count, Body body, Meanwhile meanwhile) throws Exception {
    ThreadMXBean mx = ManagementFactory.getThreadMXBean();
    Map<String, Long> own = new TreeMap<>();
    List<Thread> threads = IntStream.range(0, count).mapToObj(i -> new Thread(() -> {
      try {
        long ns = body.run(mx);
        synchronized (own) {
          own.put(Thread.currentThread().getName(), ns);
        }
      } catch (Exception e) {
        e.printStackTrace();
      }
    }, prefix + i)).collect(Collectors.toCollection(ArrayList::new));
    threads.forEach(Thread::start);
    meanwhile.run();
    for (Thread t : threads) {
      t.join();
    }
    return own;
  }

  static Map<String, Long> burnInWaves(int count, long cpuMs, int waves) throws Exception {
    Map<String, Long> own = new TreeMap<>();
    for (int w = 0; w < waves; w++) {
      own.putAll(wave("burner-" + w + "-", count, mx -> burn(mx, cpuMs), () -> {}));
    }
    return own;
  }

  static Map<String, Long> burnAcrossRestart(int count, long cpuMs, long mode) throws Exception {
    Class<?> callback = Class.forName("com.tessaro.runtime.Callback");
    Method stop = callback.getMethod("stopCpuProfiling", boolean.class);
    Method clear = callback.getMethod("clearCpuData");
    Method start = callback.getMethod("startCpuProfiling", long.class, String.class);
    // The threads wait while the main thread stops profiling, and again
    // while it clears the data and starts profiling anew.
    CyclicBarrier gate = new CyclicBarrier(count + 1);
    return wave("restarted-", count, mx -> {
      burn(mx, cpuMs);
      gate.await();
      gate.await();
      burn(mx, cpuMs);
      gate.await();
      gate.await();
      long since = mx.getCurrentThreadCpuTime();
      return burn(mx, cpuMs) - since;
    }, () -> {
      gate.await();
      invoke(stop, false);
      gate.await();
      gate.await();
      invoke(clear);
      invoke(start, mode, null);
      gate.await();
    });
  }

  static Map<String, Long> burst(int threads) throws Exception {
    ThreadMXBean mx = ManagementFactory.getThreadMXBean();
    Map<String, Long> own = new TreeMap<>();
    Random random = new Random(71);
    int processors = Runtime.getRuntime().availableProcessors();
    // The pool's threads: each reads its CPU time when the pool lets it go.
    AtomicInteger made = new AtomicInteger();
    ThreadPoolExecutor requests = new ThreadPoolExecutor(0, Integer.MAX_VALUE, 1, TimeUnit.MILLISECONDS,
        new SynchronousQueue<>(), task -> new Thread(() -> {
          task.run();
          synchronized (own) {
            own.put(Thread.currentThread().getName(), mx.getCurrentThreadCpuTime());
          }
        }, "request-" + made.getAndIncrement()));
    while (made.get() < threads / 2) {
      List<CompletableFuture<Void>> wave = IntStream.range(0, processors).mapToObj(i -> 2 + random.nextInt(9))
          .map(ms -> CompletableFuture.runAsync(() -> burn(mx, ms), requests)).collect(Collectors.toList());
      wave.forEach(CompletableFuture::join);
    }
    requests.shutdown();
    for (int started = 0; started < threads - threads / 2; started += processors) {
      int first = started;
      own.putAll(wave("plain-" + first + "-", Math.min(processors, threads - threads / 2 - first), bean -> {
        burn(bean, 2 + random.nextInt(49));
        return bean.getCurrentThreadCpuTime();
      }, () -> {}));
    }
    if (!requests.awaitTermination(30, TimeUnit.SECONDS)) {
      throw new IllegalStateException("the request pool does not end");
    }
    return own;
  }

  static void invoke(Method method, Object... arguments) {
    try {
      Object error = method.invoke(null, arguments);
      if (error != null) {
        throw new IllegalStateException(error.toString());
      }
    } catch (ReflectiveOperationException e) {
      throw new IllegalStateException(e);
    }
  }

  static void writeTables(int socket) throws Exception {
    // Tables 0 string, 1 thread, 2 method, 3 thread_frame, 5 cpu_profiling, 7 frame, 16 code_point.
    int tables = 1 | 1 << 1 | 1 << 2 | 1 << 3 | 1 << 5 | 1 << 7 | 1 << 16;
    Method writeTables = Class.forName("com.tessaro.runtime.Callback").getMethod("writeTables", int.class, int.class,
        int[].class);
    writeTables.invoke(null, socket, tables, new int[20]);
  }
}
