import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.ReentrantLock;

// A request server whose handlers run on virtual threads, one per request,
// or on a pool of platform threads: each request parses its input (every
// tenth is bad), waits for its backend, computes, counts itself under one
// of four monitors (now and then holding it across a wait), updates a
// cache under a ReentrantLock and runs a flaky step that backs off and
// rethrows to the handler (every seventh). It prints what it counted.
//   serve virtual|platform TASKS [POOL]
//   sleepers TASKS      every task alive at once: each handles a request,
//                       then all wait together for a while (with "wait",
//                       until a line comes on standard input)
//   short TASKS         that many virtual threads, each a bad request
public class RequestServer {
  static final Object[] STATS = {new Object(), new Object(), new Object(), new Object()};
  static final long[] statCounts = new long[4];
  static final ReentrantLock CACHE = new ReentrantLock();
  static final Map<Integer, Integer> cache = new HashMap<>();
  static final AtomicLong badInput = new AtomicLong();
  static final AtomicLong flaky = new AtomicLong();
  static final AtomicLong served = new AtomicLong();
  static final AtomicLong handleCalls = new AtomicLong();
  static final AtomicLong parseCalls = new AtomicLong();
  static final AtomicLong backendCalls = new AtomicLong();
  static final AtomicLong computeCalls = new AtomicLong();
  static final AtomicLong recordCalls = new AtomicLong();
  static final AtomicLong flakyCalls = new AtomicLong();
  static volatile long sink;

  static int parse(int request) {
    parseCalls.incrementAndGet();
    if (request % 10 == 3) throw new NumberFormatException("bad request " + request);
    return request * 31 + 7;
  }

  static void backend(int request) throws InterruptedException {
    backendCalls.incrementAndGet();
    Thread.sleep(1);
  }

  static long compute(int value) {
    computeCalls.incrementAndGet();
    long h = value;
    for (int i = 0; i < 4000; i++) h = h * 6364136223846793005L + 1442695040888963407L;
    return h;
  }

  static void record(int request, long hash) throws InterruptedException {
    recordCalls.incrementAndGet();
    synchronized (STATS[request & 3]) {
      statCounts[request & 3] += 1 + (compute((int) hash) & 1);
      // Now and then the statistics are written out while the lock is held.
      if (request % 50 == 1) Thread.sleep(1);
    }
    CACHE.lock();
    try {
      cache.merge(request & 1023, 1, Integer::sum);
    } finally {
      CACHE.unlock();
    }
  }

  static void flakyStep(int request) throws InterruptedException {
    flakyCalls.incrementAndGet();
    try {
      if (request % 7 == 0) throw new IllegalStateException("backend busy for " + request);
    } catch (IllegalStateException e) {
      Thread.sleep(1);
      throw e;
    }
  }

  static void handle(int request) {
    handleCalls.incrementAndGet();
    try {
      int value = parse(request);
      backend(request);
      record(request, compute(value));
      flakyStep(request);
      served.incrementAndGet();
    } catch (NumberFormatException e) {
      badInput.incrementAndGet();
    } catch (IllegalStateException e) {
      flaky.incrementAndGet();
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  static void await(ExecutorService pool) throws InterruptedException {
    pool.shutdown();
    if (!pool.awaitTermination(10, TimeUnit.MINUTES)) throw new IllegalStateException("requests did not end");
  }

  static void serve(boolean virtual, int tasks, int poolSize) throws Exception {
    ExecutorService pool = virtual ? Executors.newVirtualThreadPerTaskExecutor() : Executors.newFixedThreadPool(poolSize);
    long start = System.nanoTime();
    for (int i = 0; i < tasks; i++) {
      int request = i;
      pool.submit(() -> handle(request));
    }
    await(pool);
    System.out.println("work_ms=" + (System.nanoTime() - start) / 1000000);
  }

  static void sleepers(int tasks, boolean waitForLine) throws Exception {
    CountDownLatch handled = new CountDownLatch(tasks);
    CountDownLatch release = new CountDownLatch(1);
    List<Thread> threads = new ArrayList<>();
    long start = System.nanoTime();
    for (int i = 0; i < tasks; i++) {
      int request = i;
      threads.add(Thread.ofVirtual().start(() -> {
        handle(request);
        handled.countDown();
        try {
          release.await();
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
      }));
    }
    handled.await();
    System.out.println("all alive");
    System.out.flush();
    if (waitForLine) {
      new java.io.BufferedReader(new java.io.InputStreamReader(System.in)).readLine();
    } else {
      Thread.sleep(2000);
    }
    release.countDown();
    for (Thread t : threads) t.join();
    System.out.println("work_ms=" + (System.nanoTime() - start) / 1000000);
  }

  static void shortOnes(int tasks) throws Exception {
    long start = System.nanoTime();
    ExecutorService pool = Executors.newVirtualThreadPerTaskExecutor();
    for (int i = 0; i < tasks; i++) {
      int request = i * 10 + 3;
      pool.submit(() -> handle(request));
    }
    await(pool);
    System.out.println("work_ms=" + (System.nanoTime() - start) / 1000000);
  }

  public static void main(String[] args) throws Exception {
    switch (args[0]) {
      case "serve" -> serve(args[1].equals("virtual"), Integer.parseInt(args[2]),
          args.length > 3 ? Integer.parseInt(args[3]) : 200);
      case "sleepers" -> sleepers(Integer.parseInt(args[1]), args.length > 2 && args[2].equals("wait"));
      case "short" -> shortOnes(Integer.parseInt(args[1]));
      default -> throw new IllegalArgumentException(args[0]);
    }
    long counted = 0;
    for (long c : statCounts) counted += c > 0 ? 1 : 0;
    System.out.println("thrown java.lang.NumberFormatException " + badInput);
    System.out.println("thrown java.lang.IllegalStateException " + flaky);
    System.out.println("served " + served + " stats " + counted);
    System.out.println("calls RequestServer.handle " + handleCalls);
    System.out.println("calls RequestServer.parse " + parseCalls);
    System.out.println("calls RequestServer.backend " + backendCalls);
    System.out.println("calls RequestServer.compute " + computeCalls);
    System.out.println("calls RequestServer.record " + recordCalls);
    System.out.println("calls RequestServer.flakyStep " + flakyCalls);
  }
}
