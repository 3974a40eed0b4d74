import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.net.MalformedURLException;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * Calls Worker.step, which creates a Payload, in a loop.
 * "attached P N": Worker, Payload and the interface Discount are loaded
 * and "ready" printed before any agent, while a pool thread keeps calling
 * Worker.step through a stream and a method reference, on itself and on
 * short-lived threads, and loads Payload anew through throwaway loaders. A
 * reader thread made from a lambda takes lines from standard input: on
 * each one, three tasks on the pool and one new thread each call
 * Worker.exact N times (each call applies Discount's default method and
 * its static one once), and "done" is printed. At the end of input the
 * pool stops and a performance snapshot is captured to P.
 * "inmain P1 P2": main spends 300 ms of CPU time, captures P1 and at once
 * P2, and prints the nanoseconds from the start of the first capture to the
 * end of the second.
 * "crowd P T N": a pool of T threads, started together, each calls
 * Worker.exact N times, and more while a snapshot is captured to P.mid
 * once every task is halfway; prints "calls <all calls>", then captures P.
 */
public class Attached {
  static class Payload {
    int value;
  }

  interface Discount {
    int rate();

    default int apply(int price) {
      return Math.max(0, price - price * rate() / 100);
    }

    static int round(int price) {
      return Math.round(price / 10f) * 10;
    }
  }

  static class Worker {
    static final Discount TEN = () -> 10;
    static long sink;

    static void step(int i) {
      Payload payload = new Payload();
      payload.value = i;
      sink += payload.value;
    }

    static void exact(int i) {
      Payload payload = new Payload();
      payload.value = Discount.round(TEN.apply(i));
      sink -= payload.value;
    }
  }

  static volatile boolean ourStop;

  static void busy() {
    URL[] classPath = Arrays.stream(System.getProperty("java.class.path").split(File.pathSeparator))
        .map(Attached::url).toArray(URL[]::new);
    int round = 0;
    while (!ourStop) {
      IntStream.range(round, round + 100).forEach(Worker::step);
      int from = round;
      Thread brief = new Thread(() -> IntStream.range(from, from + 100).forEach(Worker::step));
      brief.start();
      try {
        brief.join();
      } catch (InterruptedException e) {
        return;
      }
      round += 100;
      try {
        Class.forName(Payload.class.getName(), true, new URLClassLoader(classPath, null));
      } catch (ClassNotFoundException e) {
        throw new IllegalStateException(e);
      }
      try {
        Thread.sleep(1);
      } catch (InterruptedException e) {
        return;
      }
    }
  }

  static URL url(String path) {
    try {
      return new File(path).toURI().toURL();
    } catch (MalformedURLException e) {
      throw new IllegalArgumentException(e);
    }
  }

  static void attached(String path, int n) throws Exception {
    Worker.step(0);
    Worker.exact(0);
    ExecutorService pool = Executors.newFixedThreadPool(4);
    Future<?> background = pool.submit(Attached::busy);
    Thread reader = new Thread(() -> {
      BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
      try {
        while (in.readLine() != null) {
          Runnable calls = () -> IntStream.range(0, n).forEach(Worker::exact);
          List<CompletableFuture<Void>> tasks = IntStream.range(0, 3)
              .mapToObj(t -> CompletableFuture.runAsync(calls, pool)).collect(Collectors.toList());
          Thread fresh = new Thread(calls, "fresh");
          fresh.start();
          tasks.forEach(CompletableFuture::join);
          fresh.join();
          System.out.println("done");
        }
      } catch (IOException | InterruptedException e) {
        // The end of input it is.
      }
    }, "stdin");
    reader.start();
    System.out.println("ready");
    reader.join();
    ourStop = true;
    background.get();
    pool.shutdown();
    System.out.println(Recorder.capture(path));
  }

  static void inMain(String first, String second) throws Exception {
    ThreadMXBean threads = ManagementFactory.getThreadMXBean();
    long cpuEnd = threads.getCurrentThreadCpuTime() + 300000000L;
    int i = 0;
    while (threads.getCurrentThreadCpuTime() < cpuEnd) {
      Worker.step(i++);
    }
    long start = System.nanoTime();
    String r1 = Recorder.capture(first);
    String r2 = Recorder.capture(second);
    long between = System.nanoTime() - start;
    System.out.println("first " + r1);
    System.out.println("second " + r2);
    System.out.println("between_ns=" + between);
  }

  static volatile boolean ourMidCaptured;

  static void pause(long ms) {
    try {
      Thread.sleep(ms);
    } catch (InterruptedException e) {
      throw new IllegalStateException(e);
    }
  }

  static void crowd(String path, int threads, int n) throws Exception {
    ExecutorService pool = Executors.newFixedThreadPool(threads);
    CountDownLatch gate = new CountDownLatch(1);
    CountDownLatch halfway = new CountDownLatch(threads);
    List<CompletableFuture<Long>> tasks = IntStream.range(0, threads).mapToObj(t -> CompletableFuture.supplyAsync(() -> {
      try {
        gate.await();
      } catch (InterruptedException e) {
        throw new IllegalStateException(e);
      }
      IntStream.range(0, n / 2).forEach(Worker::exact);
      halfway.countDown();
      // Calls while the capture runs, in bursts that leave it processors.
      long calls = n;
      while (!ourMidCaptured) {
        IntStream.range(0, 500).forEach(Worker::exact);
        calls += 500;
        pause(1);
      }
      IntStream.range(n / 2, n).forEach(Worker::exact);
      return calls;
    }, pool)).collect(Collectors.toList());
    gate.countDown();
    halfway.await();
    System.out.println("mid " + Recorder.capture(path + ".mid"));
    ourMidCaptured = true;
    System.out.println("calls " + tasks.stream().mapToLong(CompletableFuture::join).sum());
    pool.shutdown();
    System.out.println(Recorder.capture(path));
  }

  public static void main(String[] args) throws Exception {
    if (args[0].equals("attached")) {
      attached(args[1], Integer.parseInt(args[2]));
    } else if (args[0].equals("crowd")) {
      crowd(args[1], Integer.parseInt(args[2]), Integer.parseInt(args[3]));
    } else {
      inMain(args[1], args[2]);
    }
  }
}
