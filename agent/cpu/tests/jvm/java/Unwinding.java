import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Future;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.IntStream;

/**
 * Calls that end by exceptions, each scenario timed by the program itself.
 * "Unwinding P [wait]": with "wait", main first prints "ready" and waits in
 * readLine for a line (an agent attaches meanwhile); then the scenarios run
 * on main, each called by timed and printed as "scenario NAME NS" with its
 * own nanoTime figure:
 *   thrown: 400 rounds descend 10 to 20 frames, work, and throw from the
 *     innermost frame; the top of the round catches;
 *   rethrown: the same, each level catching, wrapping and throwing again;
 *   finally: the exception passes frames whose finally blocks work;
 *   parsed: Integer.parseInt fails inside a stream's lambda, caught there;
 *   pool: a pool of 4 threads runs tasks, some of which throw, and is shut
 *     down while its threads wait in take() (they are interrupted there);
 *   dies: a thread dies of an exception (its run prints "scenario dies NS"
 *     itself).
 * Then "calls NAME N" with the calls of descend, wrapping and cleaning, the
 * most frames of its own any of its threads had on
 * its stack ("max_depth N"), and a performance snapshot captured to P
 * ("result: null" when it was written).
 * "Unwinding exit": a thread "exiter" calls exitA, exitB and exitC, each
 * working a while before the next, and exitC ends the program with
 * System.exit after printing "exiting NS", the time since exitA began.
 */
public class Unwinding {
  static final class Failure extends RuntimeException {
    Failure(int round) {
      super(null, null, false, false);
      sink += round;
    }
  }

  static volatile long sink;
  static final AtomicInteger descends = new AtomicInteger();
  static final AtomicInteger wrappings = new AtomicInteger();
  static final AtomicInteger cleanings = new AtomicInteger();
  static final AtomicInteger maxDepth = new AtomicInteger();

  // The frames of the program's classes (names starting with the prefix) on
  // the stack here.
  static int ownFrames(String program) {
    int own = 0;
    for (StackTraceElement frame : Thread.currentThread().getStackTrace()) {
      if (frame.getClassName().startsWith(program)) {
        own++;
      }
    }
    return own;
  }

  // At the deepest points of the program's calls.
  static void noteDepth() {
    maxDepth.accumulateAndGet(ownFrames("Unwinding"), Math::max);
  }

  static long work(int units) {
    long x = units;
    for (int i = 0; i < units * 2000; i++) {
      x = x * 6364136223846793005L + i;
    }
    sink += x;
    return x;
  }

  static int descend(int depth, int round) {
    descends.incrementAndGet();
    if (depth == 0) {
      noteDepth();
      work(5);
      throw new Failure(round);
    }
    int value = descend(depth - 1, round);
    return value + 1;
  }

  static void thrown() {
    int caught = 0;
    for (int round = 0; round < 400; round++) {
      try {
        descend(10 + round % 11, round);
      } catch (Failure e) {
        caught++;
      }
    }
    sink += caught;
  }

  static int wrapping(int depth, int round) {
    wrappings.incrementAndGet();
    if (depth == 0) {
      noteDepth();
      work(5);
      throw new Failure(round);
    }
    try {
      return wrapping(depth - 1, round) + 1;
    } catch (RuntimeException e) {
      throw new IllegalStateException(e);
    }
  }

  static void rethrown() {
    for (int round = 0; round < 200; round++) {
      try {
        wrapping(5 + round % 6, round);
      } catch (IllegalStateException e) {
        sink += e.getCause() != null ? 1 : 0;
      }
    }
  }

  static int cleaning(int depth, int round) {
    cleanings.incrementAndGet();
    try {
      if (depth == 0) {
        noteDepth();
        throw new Failure(round);
      }
      return cleaning(depth - 1, round);
    } finally {
      work(1);
    }
  }

  static void inFinally() {
    for (int round = 0; round < 200; round++) {
      try {
        cleaning(4 + round % 5, round);
      } catch (Failure e) {
        sink++;
      }
    }
  }

  static void parsed() {
    for (int round = 0; round < 200; round++) {
      int base = round;
      long good = IntStream.range(0, 20).mapToObj(i -> i % 4 == 0 ? "x" + i : Integer.toString(base + i))
          .mapToInt(text -> {
            try {
              return Integer.parseInt(text);
            } catch (NumberFormatException e) {
              work(1);
              return -1;
            }
          }).filter(v -> v >= 0).count();
      sink += good;
    }
  }

  static int task(int i) {
    noteDepth();
    work(20);
    if (i % 3 == 0) {
      throw new Failure(i);
    }
    return i;
  }

  static void pool() throws Exception {
    AtomicInteger names = new AtomicInteger();
    ExecutorService pool = new ThreadPoolExecutor(4, 4, 0, TimeUnit.MILLISECONDS, new LinkedBlockingQueue<>(),
        runnable -> new Thread(runnable, "worker-" + names.incrementAndGet()));
    List<Future<Integer>> results = new ArrayList<>();
    for (int i = 0; i < 24; i++) {
      int n = i;
      results.add(pool.submit(() -> task(n)));
    }
    int failed = 0;
    for (Future<Integer> result : results) {
      try {
        result.get();
      } catch (java.util.concurrent.ExecutionException e) {
        failed++;
      }
    }
    // The workers wait in take() now: shutdownNow interrupts them there.
    Thread.sleep(50);
    pool.shutdownNow();
    if (!pool.awaitTermination(20, TimeUnit.SECONDS)) {
      throw new IllegalStateException("pool did not end");
    }
    sink += failed;
  }

  static void doomedWork() {
    noteDepth();
    work(10000);
    throw new Failure(-1);
  }

  static void dies() throws InterruptedException {
    Thread doomed = new Thread(() -> {
      long start = System.nanoTime();
      try {
        doomedWork();
      } finally {
        System.out.println("scenario dies " + (System.nanoTime() - start));
      }
    }, "doomed");
    doomed.setUncaughtExceptionHandler((thread, e) -> sink++);
    doomed.start();
    doomed.join();
  }

  interface Scenario {
    void run() throws Exception;
  }

  static void timed(String name, Scenario scenario) throws Exception {
    long start = System.nanoTime();
    scenario.run();
    System.out.println("scenario " + name + " " + (System.nanoTime() - start));
  }

  static void exitA(long start) {
    work(5000);
    exitB(start);
  }

  static void exitB(long start) {
    work(5000);
    exitC(start);
  }

  static void exitC(long start) {
    work(5000);
    System.out.println("exiting " + (System.nanoTime() - start));
    System.exit(0);
  }

  public static void main(String[] args) throws Exception {
    if (args[0].equals("exit")) {
      Thread exiter = new Thread(() -> exitA(System.nanoTime()), "exiter");
      exiter.start();
      exiter.join();
      return;
    }
    if (args.length > 1 && args[1].equals("wait")) {
      System.out.println("ready");
      new BufferedReader(new InputStreamReader(System.in)).readLine();
    }
    noteDepth();
    timed("thrown", Unwinding::thrown);
    timed("rethrown", Unwinding::rethrown);
    timed("inFinally", Unwinding::inFinally);
    timed("parsed", Unwinding::parsed);
    timed("pool", Unwinding::pool);
    dies();
    System.out.println("calls descend " + descends.get());
    System.out.println("calls wrapping " + wrappings.get());
    System.out.println("calls cleaning " + cleanings.get());
    System.out.println("max_depth " + maxDepth.get());
    System.out.println(Recorder.capture(args[0]));
  }
}
