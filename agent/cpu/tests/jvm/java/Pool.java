import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.Method;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Deque;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Supplier;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * A service-like program: 4 pool threads run compute(int) through
 * CompletableFuture.supplyAsync and streams until they have used the given
 * CPU seconds in all, the main thread joins the results with a stream.
 * "Pool <cpu seconds> [roots] [socket] [stop]": prints "cpu <thread> <ms>"
 * for every pool thread, hands the agent's tables to the socket and stops
 * CPU profiling when asked. With "roots" the tasks run series(int) instead,
 * a loop over roots(int), a small loop that the JIT inlines into it.
 */
public class Pool {
  static volatile double sink;

  // The roots task's result, not a boxed Double: once C2 has inlined a
  // boxing call, the code its loop optimizations make afterwards is recorded
  // at that call in the debug information between safepoints, so
  // signal-time stack walks would credit the inlined loop to its caller.
  static final class Sum {
    final double value;

    Sum(double value) {
      this.value = value;
    }
  }

  static double valueOf(Object result) {
    return result instanceof Sum ? ((Sum) result).value : (Double) result;
  }

  static double scale(double x) {
    return x * 0.5 + Math.sqrt(Math.abs(x));
  }

  // Lambdas, a method reference and an intrinsic inside a stream.
  static double compute(int seed) {
    return IntStream.range(0, 100000)
        .mapToDouble(i -> Math.sin(seed + i * 0.001) * Math.cos(i))
        .map(Pool::scale)
        .filter(x -> x != 0.123)
        .sum();
  }

  // Calls roots(int) often enough for the JIT to inline it here.
  static double series(int seed) {
    double sum = 0;
    for (int k = 0; k < 1000; k++) {
      sum += roots(seed * 1000 + k);
    }
    return sum;
  }

  static double roots(int seed) {
    double sum = 0;
    for (int i = 0; i < 2000; i++) {
      sum += Math.sqrt(seed + i);
    }
    return sum;
  }

  public static void main(String[] args) throws Exception {
    long targetNs = (long) (Double.parseDouble(args[0]) * 1e9);
    boolean roots = args.length > 1 && args[1].equals("roots");
    ThreadMXBean mx = ManagementFactory.getThreadMXBean();
    List<Thread> workers = new ArrayList<>();
    AtomicInteger made = new AtomicInteger();
    ExecutorService pool = Executors.newFixedThreadPool(4, task -> {
      Thread thread = new Thread(task, "compute-" + made.getAndIncrement());
      synchronized (workers) {
        workers.add(thread);
      }
      return thread;
    });
    // A wall-clock bound keeps the run finite on a starved machine.
    long wallEnd = System.nanoTime() + 40 * targetNs;
    // Tasks stay queued ahead of the workers, so they never wait for work.
    Deque<CompletableFuture<Object>> inFlight = new ArrayDeque<>();
    int seed = 0;
    while (poolCpuNs(mx, workers) < targetNs && System.nanoTime() < wallEnd) {
      while (inFlight.size() < 16) {
        final int s = seed++;
        Supplier<Object> task = roots ? () -> new Sum(series(s)) : () -> compute(s);
        inFlight.add(CompletableFuture.supplyAsync(task, pool));
      }
      sink += valueOf(inFlight.poll().join());
    }
    sink += inFlight.stream().map(CompletableFuture::join).collect(Collectors.summingDouble(Pool::valueOf));
    synchronized (workers) {
      for (Thread worker : workers) {
        System.out.println("cpu " + worker.getName() + " " + mx.getThreadCpuTime(worker.getId()) / 1000000);
      }
    }
    System.out.flush();
    for (int i = roots ? 2 : 1; i < args.length; i++) {
      if (args[i].equals("stop")) {
        Class.forName("com.tessaro.runtime.Callback").getMethod("stopCpuProfiling", boolean.class).invoke(null, true);
      } else {
        // Tables 0 string, 1 thread, 2 method, 3 thread_frame, 5 cpu_profiling, 7 frame, 16 code_point.
        int tables = 1 | 1 << 1 | 1 << 2 | 1 << 3 | 1 << 5 | 1 << 7 | 1 << 16;
        Method writeTables = Class.forName("com.tessaro.runtime.Callback").getMethod("writeTables", int.class,
            int.class, int[].class);
        writeTables.invoke(null, Integer.parseInt(args[i]), tables, new int[20]);
      }
    }
    pool.shutdown();
  }

  static long poolCpuNs(ThreadMXBean mx, List<Thread> workers) {
    long sum = 0;
    synchronized (workers) {
      for (Thread worker : workers) {
        sum += Math.max(0, mx.getThreadCpuTime(worker.getId()));
      }
    }
    return sum;
  }
}
