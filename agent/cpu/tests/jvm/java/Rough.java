import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.reflect.Array;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Exceptions in awkward places. "Rough MODE P [wait]": runs the mode,
 * prints what the program saw (the same with or without an agent), then
 * "calls NAME N" lines with its own counts, "max_depth N" (the most frames
 * of its own any thread had) and, with a profiling agent, captures a
 * performance snapshot to P ("result: ..."). With "wait" it first prints
 * "ready" and waits for a line. Modes:
 *   clinit: a static initializer throws; the class is used twice.
 *   overflow: a recursion runs into StackOverflowError, caught at its top;
 *     then calls that return normally.
 *   native: natives throw (Object.wait with a negative timeout,
 *     Array.newInstance with a negative length, the program's own native
 *     from the library named by the property rough.native), and a callback
 *     from a native throws through it.
 *   snapshots: four threads throw and catch while main captures snapshots.
 *   restart: four threads throw and catch while main stops and starts CPU
 *     tracing.
 *   deep: four threads run 200 calls deep, throwing and catching near the
 *     bottom, until a line arrives (an agent attaches meanwhile).
 */
public class Rough {
  static volatile long sink;
  static final AtomicInteger maxDepth = new AtomicInteger();
  static final AtomicInteger computes = new AtomicInteger();
  static final AtomicInteger recursions = new AtomicInteger();
  static final AtomicInteger throwers = new AtomicInteger();
  static final AtomicInteger descents = new AtomicInteger();
  static final AtomicInteger callees = new AtomicInteger();
  static int nativeCalls;

  static native int nativeThrow(int value);

  static native int nativeCallBack(int value);

  // Called back by nativeCallBack; throws for multiples of three.
  static int callee(int value) {
    callees.incrementAndGet();
    noteDepth();
    if (value % 3 == 0) {
      throw new IllegalStateException("callback " + value);
    }
    return value;
  }

  static void noteDepth() {
    maxDepth.accumulateAndGet(Unwinding.ownFrames("Rough"), Math::max);
  }

  static int compute() {
    computes.incrementAndGet();
    noteDepth();
    throw new IllegalStateException("broken at " + sink);
  }

  static final class Broken {
    static final int VALUE = compute();
  }

  static String describe(Throwable e) {
    Throwable cause = e.getCause();
    return e.getClass().getName() + ": " + e.getMessage() + (cause == null ? "" : " / " + describe(cause));
  }

  static void clinit() {
    for (int i = 0; i < 2; i++) {
      try {
        sink += Broken.VALUE;
      } catch (Throwable e) {
        System.out.println(describe(e));
      }
    }
  }

  static int recurse(int depth) {
    recursions.incrementAndGet();
    if (depth % 1000 == 0) {
      sink += depth;
    }
    return recurse(depth + 1) + 1;
  }

  static int step(int n) {
    int s = 0;
    for (int i = 0; i < n; i++) {
      s += i % 7;
    }
    return s;
  }

  static void overflow() {
    for (int round = 0; round < 3; round++) {
      try {
        sink += recurse(0);
      } catch (StackOverflowError e) {
        System.out.println("overflow " + round + ": " + e.getClass().getName());
      }
      noteDepth();
      System.out.println("after: " + step(1000));
    }
  }

  static void waitNegative(Object lock) throws InterruptedException {
    noteDepth();
    synchronized (lock) {
      lock.wait(-1);
    }
  }

  static void natives() {
    for (int i = 0; i < 3; i++) {
      try {
        waitNegative(new Object());
      } catch (Exception e) {
        System.out.println(describe(e));
      }
      try {
        sink += Array.getLength(Array.newInstance(int.class, -1 - i));
      } catch (Exception e) {
        System.out.println(describe(e));
      }
    }
    System.load(System.getProperty("rough.native"));
    for (int i = 0; i < 6; i++, nativeCalls++) {
      try {
        System.out.println("native " + nativeThrow(i));
      } catch (IllegalArgumentException e) {
        System.out.println(describe(e));
      }
      try {
        System.out.println("callback " + nativeCallBack(i));
      } catch (IllegalStateException e) {
        System.out.println(describe(e));
      }
    }
  }

  static int thrower(int depth, int i) {
    throwers.incrementAndGet();
    if (depth == 0) {
      noteDepth();
      if (i % 2 == 0) {
        throw new IllegalArgumentException("odd " + (i % 5));
      }
      return i;
    }
    return thrower(depth - 1, i) + 1;
  }

  static int catcher(int i) {
    try {
      return thrower(3 + i % 4, i);
    } catch (IllegalArgumentException e) {
      return -e.getMessage().length();
    }
  }

  // Four threads call catcher as often while main does its part; their sums
  // are printed.
  static void flying(int calls, Runnable meanwhile) throws Exception {
    List<Thread> threads = new ArrayList<>();
    long[] sums = new long[4];
    CountDownLatch started = new CountDownLatch(4);
    for (int t = 0; t < 4; t++) {
      int index = t;
      Thread thread = new Thread(() -> {
        started.countDown();
        long sum = 0;
        for (int i = 0; i < calls; i++) {
          sum += catcher(i);
        }
        sums[index] = sum;
      }, "flying-" + t);
      threads.add(thread);
      thread.start();
    }
    started.await();
    meanwhile.run();
    for (Thread thread : threads) {
      thread.join();
    }
    for (long sum : sums) {
      System.out.println("sum " + sum);
    }
  }

  static Method callback(String name, Class<?>... parameters) throws Exception {
    return Class.forName("com.tessaro.runtime.Callback").getMethod(name, parameters);
  }

  static String capture(String path) throws Exception {
    try {
      return Recorder.capture(path);
    } catch (ClassNotFoundException e) {
      return "no agent";
    }
  }

  static void snapshots(String path) throws Exception {
    flying(8000, () -> {
      for (int i = 0; i < 4; i++) {
        try {
          String result = capture(path + "." + i);
          if (!result.equals("result: null") && !result.equals("no agent")) {
            System.out.println(result);
          }
        } catch (Exception e) {
          throw new IllegalStateException(e);
        }
      }
    });
  }

  static void restart() throws Exception {
    flying(8000, () -> {
      try {
        Method stop = callback("stopCpuProfiling", boolean.class);
        Method start = callback("startCpuProfiling", long.class, String.class);
        for (int i = 0; i < 4; i++) {
          stop.invoke(null, false);
          Thread.sleep(5);
          Object result = start.invoke(null, 12L, "walltime=*\nadaptive=false\n");
          if (result != null) {
            System.out.println("start: " + result);
          }
          Thread.sleep(5);
        }
      } catch (ClassNotFoundException e) {
        // No agent.
      } catch (Exception e) {
        throw new IllegalStateException(e);
      }
    });
  }

  static int descend(int depth, AtomicBoolean stop) {
    descents.incrementAndGet();
    if (depth > 0) {
      return descend(depth - 1, stop) + 1;
    }
    noteDepth();
    int rounds = 0;
    while (!stop.get() || rounds < 100) {
      sink += catcher(rounds++);
    }
    return rounds > 0 ? 0 : 1;
  }

  static void deep(BufferedReader in) throws Exception {
    AtomicBoolean stop = new AtomicBoolean();
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < 4; t++) {
      Thread thread = new Thread(() -> sink += descend(200, stop), "deep-" + t);
      threads.add(thread);
      thread.start();
    }
    System.out.println("deep");
    if (in != null) {
      in.readLine();
    }
    stop.set(true);
    for (Thread thread : threads) {
      thread.join();
    }
    System.out.println("deep done");
  }

  public static void main(String[] args) throws Exception {
    String mode = args[0];
    BufferedReader in = null;
    if (args.length > 2 && args[2].equals("wait")) {
      in = new BufferedReader(new InputStreamReader(System.in));
      if (!mode.equals("deep")) {
        System.out.println("ready");
        in.readLine();
      }
    }
    switch (mode) {
      case "clinit":
        clinit();
        break;
      case "overflow":
        overflow();
        break;
      case "native":
        natives();
        break;
      case "snapshots":
        snapshots(args[1]);
        break;
      case "restart":
        restart();
        break;
      default:
        deep(in);
    }
    System.out.println("calls compute " + computes.get());
    System.out.println("calls recurse " + recursions.get());
    System.out.println("calls thrower " + throwers.get());
    System.out.println("calls descend " + descents.get());
    System.out.println("calls callee " + callees.get());
    System.out.println("calls nativeThrow " + nativeCalls);
    System.out.println("calls nativeCallBack " + nativeCalls);
    System.out.println("max_depth " + maxDepth.get());
    System.out.println(capture(args[1]));
  }
}
