/**
 * Workloads of the traced-call benchmark; each prints "ns_per_call=<n>",
 * the best of five timed passes after warm-up passes.
 *   return <millions>: calls a small method that returns normally.
 *   throw <thousands>: calls a method that throws; its caller catches.
 *   through <thousands>: an exception thrown five calls deep passes through
 *     four methods to the one that catches it (the figure is per round).
 *   crowd <millions>: two threads per processor call the small method that
 *     often at the same time (the figure is wall time per call per thread;
 *     past eight threads some share the method's counters).
 * The exceptions are made once, without a stack trace, so that the figures
 * hold the calls and the unwinding, not the filling of traces.
 */
public class TracedCalls {
  static final RuntimeException FAILURE = new RuntimeException("failure", null, false, false) {
  };
  static volatile int sink;

  static int work(int i) {
    int x = i;
    for (int k = 0; k < 3; k++) {
      x = x * 31 + k;
    }
    return x;
  }

  static int fail(int i) {
    if (i >= 0) {
      throw FAILURE;
    }
    return work(i);
  }

  static int level(int depth, int i) {
    if (depth == 0) {
      return fail(i);
    }
    return level(depth - 1, i) + 1;
  }

  static long returning(int count) {
    long start = System.nanoTime();
    int s = 0;
    for (int i = 0; i < count; i++) {
      s += work(i);
    }
    sink = s;
    return System.nanoTime() - start;
  }

  static long throwing(int count) {
    long start = System.nanoTime();
    int s = 0;
    for (int i = 0; i < count; i++) {
      try {
        s += fail(i);
      } catch (RuntimeException e) {
        s++;
      }
    }
    sink = s;
    return System.nanoTime() - start;
  }

  static long passing(int count) {
    long start = System.nanoTime();
    int s = 0;
    for (int i = 0; i < count; i++) {
      try {
        s += level(4, i);
      } catch (RuntimeException e) {
        s++;
      }
    }
    sink = s;
    return System.nanoTime() - start;
  }

  static long crowd(int count) {
    Thread[] threads = new Thread[2 * Runtime.getRuntime().availableProcessors()];
    long start = System.nanoTime();
    for (int t = 0; t < threads.length; t++) {
      threads[t] = new Thread(() -> returning(count));
      threads[t].start();
    }
    for (Thread thread : threads) {
      try {
        thread.join();
      } catch (InterruptedException e) {
        throw new IllegalStateException(e);
      }
    }
    return System.nanoTime() - start;
  }

  static long pass(String mode, int count) {
    switch (mode) {
      case "return":
        return returning(count);
      case "crowd":
        return crowd(count);
      case "throw":
        return throwing(count);
      default:
        return passing(count);
    }
  }

  public static void main(String[] args) {
    String mode = args[0];
    int count = Integer.parseInt(args[1]) * (mode.equals("return") || mode.equals("crowd") ? 1000000 : 1000);
    for (int i = 0; i < 3; i++) {
      pass(mode, count);
    }
    long best = Long.MAX_VALUE;
    for (int i = 0; i < 5; i++) {
      best = Math.min(best, pass(mode, count));
    }
    System.out.println("ns_per_call=" + (double) best / count);
  }
}
