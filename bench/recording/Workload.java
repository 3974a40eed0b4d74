import java.io.BufferedReader;
import java.io.FileReader;

/**
 * Recording benchmark workloads; prints "ms=<work time> rssKb=<VmRSS>".
 * "alloc N": 4 threads make N small objects each and keep the last 250,000
 * of each alive. "monitors N": 4 threads enter one lock N times each with a
 * little work inside. "exceptions N": one thread throws and catches N
 * exceptions.
 */
public class Workload {
  static final class Foo {
    final int value;
    Foo next;

    Foo(int value) {
      this.value = value;
    }
  }

  static final Object LOCK = new Object();
  static volatile long sink;
  static final int KEPT = 250000;
  static final Foo[][] kept = new Foo[4][];

  static void allocate(int thread, int n) {
    Foo[] ring = new Foo[KEPT];
    for (int i = 0; i < n; i++) {
      Foo f = new Foo(i);
      ring[i % KEPT] = f;
    }
    kept[thread] = ring;
  }

  static void contend(int n) {
    long local = 0;
    for (int i = 0; i < n; i++) {
      synchronized (LOCK) {
        for (int k = 0; k < 50; k++) {
          local += k * i;
        }
        sink += local;
      }
    }
  }

  static void thrower(int i) {
    throw new IllegalStateException();
  }

  static void exceptions(int n) {
    int caught = 0;
    for (int i = 0; i < n; i++) {
      try {
        thrower(i);
      } catch (IllegalStateException e) {
        caught++;
      }
    }
    sink += caught;
  }

  static long rssKb() throws Exception {
    BufferedReader reader = new BufferedReader(new FileReader("/proc/self/status"));
    try {
      for (String line = reader.readLine(); line != null; line = reader.readLine()) {
        if (line.startsWith("VmRSS:")) {
          return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
      }
    } finally {
      reader.close();
    }
    return -1;
  }

  public static void main(String[] args) throws Exception {
    final String mode = args[0];
    final int n = Integer.parseInt(args[1]);
    long start = System.nanoTime();
    if (mode.equals("exceptions")) {
      exceptions(n);
    } else {
      Thread[] threads = new Thread[4];
      for (int t = 0; t < 4; t++) {
        final int index = t;
        threads[t] = new Thread(new Runnable() {
          public void run() {
            if (mode.equals("alloc")) {
              allocate(index, n);
            } else {
              contend(n);
            }
          }
        }, "work-" + t);
        threads[t].start();
      }
      for (Thread t : threads) {
        t.join();
      }
    }
    long ms = (System.nanoTime() - start) / 1000000L;
    System.gc();
    System.out.println("ms=" + ms + " rssKb=" + rssKb());
  }
}
