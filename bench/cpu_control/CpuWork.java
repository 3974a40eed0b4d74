import java.lang.management.ManagementFactory;
import java.lang.reflect.Method;

/**
 * A fixed amount of CPU-bound work on four threads with call stacks a few
 * frames deep; prints "work_ms=<n>", the time the work took, and
 * "cpu_ms=<n>", the CPU time the whole process used meanwhile. With the
 * argument "sample" it first starts the agent's CPU sampling through the
 * runtime callbacks.
 */
public class CpuWork {
  static volatile long sink;

  static long leaf(long x, int n) {
    for (int i = 0; i < n; i++) {
      x = x * 6364136223846793005L + 1442695040888963407L;
      x ^= x >>> 29;
    }
    return x;
  }

  static long middle(long x, int depth) {
    if (depth == 0) {
      return leaf(x, 2000);
    }
    return middle(x + depth, depth - 1) ^ (depth % 3 == 0 ? leaf(x, 500) : 0);
  }

  static long work(int rounds) {
    long x = 17;
    for (int r = 0; r < rounds; r++) {
      x ^= middle(x, 12);
    }
    return x;
  }

  static long processCpuNs() {
    return ((com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean())
        .getProcessCpuTime();
  }

  public static void main(String[] args) throws Exception {
    if (args.length > 0 && args[0].equals("sample")) {
      Method start = Class.forName("com.tessaro.runtime.Callback").getMethod("startCpuProfiling", long.class,
          String.class);
      Object error = start.invoke(null, 4L, null);
      if (error != null) {
        throw new IllegalStateException(String.valueOf(error));
      }
    }
    sink = work(2000);  // warm-up
    final int rounds = 60000;
    Thread[] threads = new Thread[4];
    long beginCpu = processCpuNs();
    long begin = System.nanoTime();
    for (int i = 0; i < threads.length; i++) {
      threads[i] = new Thread(new Runnable() {
        public void run() {
          sink += work(rounds);
        }
      }, "worker-" + i);
      threads[i].start();
    }
    for (Thread t : threads) {
      t.join();
    }
    System.out.println("work_ms=" + (System.nanoTime() - begin) / 1000000L);
    System.out.println("cpu_ms=" + (processCpuNs() - beginCpu) / 1000000L);
  }
}
