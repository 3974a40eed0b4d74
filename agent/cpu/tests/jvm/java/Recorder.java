import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;

/**
 * Records exceptions, monitor contention or many short threads, then
 * captures a performance snapshot to the path. "exceptions P": 1000
 * IllegalStateExceptions thrown in thrower() and caught in catcher().
 * "monitors P": thread H holds a Contended object, 3 times, until W has
 * waited for it 300 ms. "threads P": 600 short threads started and joined.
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
