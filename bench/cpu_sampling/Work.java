import java.lang.management.ManagementFactory;

/**
 * Workloads of the CPU sampling benchmark.
 *   busy <threads> <rounds>: each thread runs a fixed amount of CPU work
 *     through a few levels of calls; prints "elapsed_ms=<n>",
 *     "cpu_ms=<n>", the CPU time the whole process used meanwhile, and the
 *     workers' summed CPU time "worker_cpu_ms=<n>".
 *   idle <threads> <seconds>: threads wait with 20-frame stacks while the
 *     sampler ticks; prints the sampler thread's CPU time
 *     "sampler_cpu_us=<n>" and "done".
 *   calls <threads> <millions>: one thread calls a tiny method that many
 *     million times; prints "elapsed_ms=<n>".
 * With a fourth argument "stop", CPU profiling is stopped at the end so
 * that the agent logs its statistics.
 */
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;

public class Work {
  static volatile long sink;

  static long leaf(long x, int i) {
    return x * 6364136223846793005L + i;
  }

  static int tiny(int x) {
    return x + 1;
  }

  static void stopProfiling() throws Exception {
    Class.forName("com.tessaro.runtime.Callback").getMethod("stopCpuProfiling", boolean.class).invoke(null, true);
  }

  // Every thread of the process, the JVM's and the agent's included.
  static long processCpuNs() {
    return ((com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean())
        .getProcessCpuTime();
  }

  // The CPU time of the agent's sampler thread, from the kernel's view of
  // this process's threads (agent threads are not Java-visible); -1 when
  // there is none.
  static long samplerCpuUs() throws java.io.IOException {
    java.io.File[] tasks = new java.io.File("/proc/self/task").listFiles();
    for (java.io.File task : tasks == null ? new java.io.File[0] : tasks) {
      java.nio.file.Path comm = new java.io.File(task, "comm").toPath();
      if (!new String(java.nio.file.Files.readAllBytes(comm)).trim().startsWith("KPXAgent-CpuSa")) {
        continue;
      }
      String schedstat = new String(java.nio.file.Files.readAllBytes(new java.io.File(task, "schedstat").toPath()));
      return Long.parseLong(schedstat.trim().split(" ")[0]) / 1000;
    }
    return -1;
  }

  static long middle(long x, int n) {
    for (int i = 0; i < n; i++) {
      x = leaf(x, i);
    }
    return x;
  }

  static long outer(long x, int rounds) {
    for (int r = 0; r < rounds; r++) {
      x = middle(x, 100000);
    }
    return x;
  }

  static void deep(int depth, Object lock) throws InterruptedException {
    if (depth > 0) {
      deep(depth - 1, lock);
      return;
    }
    synchronized (lock) {
      lock.wait();
    }
  }

  public static void main(String[] args) throws Exception {
    final int threads = Integer.parseInt(args[1]);
    final int amount = Integer.parseInt(args[2]);
    Thread[] workers = new Thread[threads];
    if (args[0].equals("calls")) {
      long start = System.nanoTime();
      int x = 0;
      for (long i = 0; i < amount * 1000000L; i++) {
        x = tiny(x);
      }
      sink = x;
      System.out.println("elapsed_ms=" + (System.nanoTime() - start) / 1000000);
    } else if (args[0].equals("busy")) {
      // Ready before the clock starts: the workers' own CPU time, which a
      // loaded machine disturbs less than the elapsed time.
      final ThreadMXBean mx = ManagementFactory.getThreadMXBean();
      final long[] cpuNs = new long[threads];
      long startCpu = processCpuNs();
      long start = System.nanoTime();
      for (int t = 0; t < threads; t++) {
        final int seed = t;
        workers[t] = new Thread(() -> {
          sink += outer(seed, amount);
          cpuNs[seed] = mx.getCurrentThreadCpuTime();
        });
        workers[t].start();
      }
      for (Thread worker : workers) {
        worker.join();
      }
      System.out.println("elapsed_ms=" + (System.nanoTime() - start) / 1000000);
      System.out.println("cpu_ms=" + (processCpuNs() - startCpu) / 1000000);
      long cpu = 0;
      for (long ns : cpuNs) {
        cpu += ns;
      }
      System.out.println("worker_cpu_ms=" + cpu / 1000000);
      if (args.length > 3 && args[3].equals("stop")) {
        stopProfiling();
      }
    } else {
      final Object lock = new Object();
      for (int t = 0; t < threads; t++) {
        workers[t] = new Thread(() -> {
          try {
            deep(20, lock);
          } catch (InterruptedException e) {
            // ends the thread
          }
        });
        workers[t].setDaemon(true);
        workers[t].start();
      }
      Thread.sleep(amount * 1000L);
      System.out.println("sampler_cpu_us=" + samplerCpuUs());
      System.out.println("done");
    }
  }
}
