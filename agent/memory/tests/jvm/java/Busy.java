import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Stream;

/**
 * Captures snapshots through Callback.captureSnapshot and prints each
 * result. "plain P" and "memory P": one performance or memory snapshot to P.
 * "busy P": 3 s in busy(long), then a capture to P. "bad P": a
 * missing directory, a null path, then a new generation and a capture to P
 * while three threads spin (capture registers nothing: P is not found).
 * "oome P D": runs out of memory, waits until the heap dump in D is
 * registered, captures to P. "dies": fills the heap until it dies of the
 * OutOfMemoryError.
 */
public class Busy {
  static volatile long sink;
  static volatile boolean stop;

  // Spins until the thread has used ms of CPU, so a loaded machine stretches
  // the loop instead of shrinking what the sampler can see; a wall-clock
  // bound keeps the run finite. The CPU clock is a native call, and a thread
  // in native (often preempted right as its system call returns) is where a
  // safepoint finds it: read it only every 50 ms, so the samples land in
  // busy itself. Compiled, System.nanoTime stays in Java.
  static long busy(long ms) {
    ThreadMXBean bean = ManagementFactory.getThreadMXBean();
    long cpuEnd = bean.getCurrentThreadCpuTime() + ms * 1000000L;
    long now = System.nanoTime();
    long wallEnd = now + 10 * ms * 1000000L;
    long nextLook = now;
    long x = 17;
    while (now < wallEnd) {
      if (now >= nextLook) {
        if (bean.getCurrentThreadCpuTime() >= cpuEnd) {
          break;
        }
        nextLook = now + 50000000L;
      }
      for (int i = 0; i < 1000000; i++) {
        x = x * 6364136223846793005L + i;
      }
      now = System.nanoTime();
    }
    return x;
  }

  static String capture(String path) throws Exception {
    return capture(path, 0L);
  }

  static String capture(String path, long flags) throws Exception {
    Method method = Class.forName("com.tessaro.runtime.Callback").getMethod("captureSnapshot", String.class,
        int.class, long.class);
    try {
      return "result: " + method.invoke(null, path, 0, flags);
    } catch (InvocationTargetException e) {
      return "exception: " + e.getCause();
    }
  }

  public static void main(String[] args) throws Exception {
    String mode = args[0];
    if (mode.equals("dies")) {
      List<long[]> hog = new ArrayList<long[]>();
      Stream.generate(() -> new long[1 << 16]).forEach(hog::add);
    }
    String path = args[1];
    if (mode.equals("plain")) {
      System.out.println(capture(path));
    } else if (mode.equals("memory")) {
      System.out.println(capture(path, 1L));
    } else if (mode.equals("busy")) {
      sink = busy(3000);
      System.out.println(capture(path));
    } else if (mode.equals("bad")) {
      System.out.println(capture("/nonexistent-dir/x.snp"));
      System.out.println(capture(null));
      System.out.println("after");
      List<Thread> threads = new ArrayList<Thread>();
      final AtomicInteger spinning = new AtomicInteger();
      for (int i = 0; i < 3; i++) {
        Thread t = new Thread(new Runnable() {
          public void run() {
            long x = 0;
            spinning.incrementAndGet();
            while (!stop) {
              x += System.nanoTime() & 7;
            }
            sink += x;
          }
        }, "spinner-" + i);
        t.start();
        threads.add(t);
      }
      long deadline = System.nanoTime() + 20000000000L;
      while (spinning.get() < 3 && System.nanoTime() < deadline) {
        Thread.sleep(1);
      }
      Class<?> callback = Class.forName("com.tessaro.runtime.Callback");
      callback.getMethod("advanceGeneration", String.class).invoke(null, "before spin capture");
      System.out.println(capture(path));
      System.out.println("found: " + callback.getMethod("findSnapshot", String.class).invoke(null, path));
      stop = true;
      for (Thread t : threads) {
        t.join();
      }
      System.out.println("finished " + threads.size());
    } else if (mode.equals("oome")) {
      List<long[]> hog = new ArrayList<long[]>();
      try {
        while (true) {
          hog.add(new long[1 << 16]);
        }
      } catch (OutOfMemoryError e) {
        hog = null;
        System.out.println("caught");
      }
      // The agent looks for the heap dump every few seconds: wait until it
      // has registered it, at most 30 s.
      String dump = args[2] + "/java_pid" + ProcessHandle.current().pid() + ".hprof";
      Method find = Class.forName("com.tessaro.runtime.Callback").getMethod("findSnapshot", String.class);
      long deadline = System.nanoTime() + 30000000000L;
      while (!(Boolean) find.invoke(null, dump) && System.nanoTime() < deadline) {
        Thread.sleep(20);
      }
      System.out.println(capture(path));
    }
    System.out.flush();
  }
}
