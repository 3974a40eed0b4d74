import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * Records exceptions, monitor contention or many short threads, then
 * captures a performance snapshot to the path. "exceptions P": 1000
 * IllegalStateExceptions thrown in thrower() and caught in catcher().
 * "monitors P": thread H holds a Contended object, 3 times, until W has
 * waited for it 300 ms. "threads P": 600 short threads started and joined.
 * "names P": 200 threads, "named-i" from their constructor or renamed to
 * "renamed-i" in run() after some work; every fifth has ended by the
 * capture, the others end after it.
 */
public class Recorder {
  static class Contended {
  }

  static final Contended LOCK = new Contended();
  static volatile int round = -1;
  static volatile int entered = -1;
  static volatile long sink;

  static void thrower(int i) {
    throw new IllegalStateException("n" + i);
  }

  static int catcher(int n) {
    int caught = 0;
    for (int i = 0; i < n; i++) {
      try {
        thrower(i);
      } catch (IllegalStateException e) {
        caught++;
      }
    }
    return caught;
  }

  static Thread waiterThread;

  static void holder() throws InterruptedException {
    // A thread's name is read the first time a callback meets the thread.
    catcher(1);
    for (int r = 0; r < 3; r++) {
      synchronized (LOCK) {
        round = r;
        // Held 300 ms from the moment W waits for it, however late W comes
        // on a loaded machine (within 20 s).
        long deadline = System.nanoTime() + 20000000000L;
        while (waiterThread.getState() != Thread.State.BLOCKED && System.nanoTime() < deadline) {
          Thread.sleep(1);
        }
        long end = System.nanoTime() + 300000000L;
        while (System.nanoTime() < end) {
          Thread.sleep(10);
        }
      }
      while (entered < r) {
        Thread.sleep(1);
      }
    }
  }

  static void waiter() throws InterruptedException {
    for (int r = 0; r < 3; r++) {
      while (round < r) {
        Thread.yield();
      }
      synchronized (LOCK) {
        sink++;
      }
      entered = r;
    }
  }

  // Spins until the thread has used about ms of CPU, so a sampler sees it.
  static void work(long ms) {
    ThreadMXBean bean = ManagementFactory.getThreadMXBean();
    long end = bean.getCurrentThreadCpuTime() + ms * 1000000L;
    long x = 0;
    while (bean.getCurrentThreadCpuTime() < end) {
      x += System.nanoTime() & 7;
    }
    sink += x;
  }

  static void names(String path) throws Exception {
    int count = 200;
    CountDownLatch ready = new CountDownLatch(count);
    CountDownLatch captured = new CountDownLatch(1);
    List<Thread> threads = IntStream.range(0, count).mapToObj(i -> {
      Runnable body = () -> {
        if (i % 2 == 1) {
          work(5);
          Thread.currentThread().setName("renamed-" + i);
        }
        ready.countDown();
        if (i % 5 != 0) {
          try {
            captured.await();
          } catch (InterruptedException e) {
            throw new RuntimeException(e);
          }
        }
      };
      return i % 2 == 0 ? new Thread(body, "named-" + i) : new Thread(body);
    }).collect(Collectors.toList());
    threads.forEach(Thread::start);
    ready.await();
    for (int i = 0; i < count; i += 5) {
      threads.get(i).join();
    }
    System.out.println(capture(path));
    captured.countDown();
    for (Thread t : threads) {
      t.join();
    }
    System.out.println("names " + threads.size());
  }

  static String capture(String path) throws Exception {
    Method method = Class.forName("com.tessaro.runtime.Callback").getMethod("captureSnapshot", String.class,
        int.class, long.class);
    try {
      return "result: " + method.invoke(null, path, 0, 0L);
    } catch (InvocationTargetException e) {
      return "exception: " + e.getCause();
    }
  }

  public static void main(String[] args) throws Exception {
    String mode = args[0];
    if (mode.equals("names")) {
      names(args[1]);
      return;
    }
    if (mode.equals("exceptions")) {
      System.out.println("caught " + catcher(1000));
    } else if (mode.equals("monitors")) {
      Thread h = new Thread(new Runnable() {
        public void run() {
          try {
            holder();
          } catch (InterruptedException e) {
            throw new RuntimeException(e);
          }
        }
      }, "H");
      Thread w = new Thread(new Runnable() {
        public void run() {
          try {
            waiter();
          } catch (InterruptedException e) {
            throw new RuntimeException(e);
          }
        }
      }, "W");
      waiterThread = w;
      h.start();
      w.start();
      h.join();
      w.join();
      System.out.println("rounds " + (entered + 1));
    } else if (mode.equals("threads")) {
      for (int i = 0; i < 600; i++) {
        Thread t = new Thread(new Runnable() {
          public void run() {
            sink++;
          }
        }, "worker-" + i);
        t.start();
        t.join();
      }
      System.out.println("threads 600");
    }
    System.out.println(capture(args[1]));
  }
}
