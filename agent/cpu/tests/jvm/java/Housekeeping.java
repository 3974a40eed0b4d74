import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.ref.Reference;
import java.lang.ref.ReferenceQueue;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.LockSupport;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * A service whose threads live on and use the CPU in small pieces, read
 * while they rest: eight housekeepers that each work 15 us every
 * millisecond for the given ms and then park; a pool's four workers, idle
 * now, that served a batch of requests; and the JVM's reference processing
 * (the Reference Handler) after collections of weakly held buffers, which a
 * reaper thread drains from its queue.
 * "Housekeeping capture <path> <ms>" then takes a performance snapshot into
 * the path, "Housekeeping transfer <socket> <ms>" hands the agent's tables
 * to the socket. Each of those threads' CPU time (ThreadMXBean) is read
 * right before and right after, and printed as
 * "cpu <from> <before> <after> <thread>", where from is its CPU time when
 * main began (0 for the threads main starts).
 */
public class Housekeeping {
  static volatile long sink;

  static double mix(int i) {
    return Math.sqrt(i) * Math.sin(i);
  }

  // Works until that much wall time has passed.
  static void workFor(long ns) {
    long until = System.nanoTime() + ns;
    while (System.nanoTime() < until) {
      sink += (long) mix((int) (until & 1023));
    }
  }

  static Thread named(String name) {
    return Thread.getAllStackTraces().keySet().stream().filter(t -> t.getName().equals(name)).findFirst()
        .orElseThrow(() -> new IllegalStateException("no thread " + name));
  }

  static Map<String, Long> cpuOf(ThreadMXBean mx, List<Thread> threads) {
    Map<String, Long> cpu = new LinkedHashMap<>();
    threads.forEach(t -> cpu.put(t.getName(), mx.getThreadCpuTime(t.getId())));
    return cpu;
  }

  // Weakly held buffers, collected in rounds: the Reference Handler
  // enqueues each cleared reference, the reaper takes them off the queue.
  static void collectReferences(ThreadMXBean mx, Thread handler) throws Exception {
    ReferenceQueue<byte[]> queue = new ReferenceQueue<>();
    AtomicLong reaped = new AtomicLong();
    Thread reaper = new Thread(() -> {
      try {
        while (true) {
          Reference<? extends byte[]> gone = queue.remove();
          sink += gone.hashCode();
          reaped.incrementAndGet();
        }
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
    }, "reaper");
    reaper.setDaemon(true);
    reaper.start();
    long handlerFrom = mx.getThreadCpuTime(handler.getId());
    long made = 0;
    long wallEnd = System.nanoTime() + 20000000000L;
    for (int round = 0; round < 40 && mx.getThreadCpuTime(handler.getId()) - handlerFrom < 20000000L
        && System.nanoTime() < wallEnd; round++) {
      List<WeakReference<byte[]>> held = IntStream.range(0, 50000).mapToObj(i -> new WeakReference<>(new byte[16], queue))
          .collect(Collectors.toCollection(ArrayList::new));
      made += held.size();
      System.gc();
      while (reaped.get() < made && System.nanoTime() < wallEnd) {
        System.gc();
        LockSupport.parkNanos(2000000);
      }
      sink += held.size();
    }
  }

  public static void main(String[] args) throws Exception {
    ThreadMXBean mx = ManagementFactory.getThreadMXBean();
    long ms = Long.parseLong(args[2]);
    Thread handler = named("Reference Handler");
    long handlerFrom = mx.getThreadCpuTime(handler.getId());

    CountDownLatch rested = new CountDownLatch(8);
    List<Thread> housekeepers = IntStream.range(0, 8).mapToObj(i -> new Thread(() -> {
      long end = System.nanoTime() + ms * 1000000L;
      while (System.nanoTime() < end) {
        workFor(15000);
        LockSupport.parkNanos(1000000);
      }
      rested.countDown();
      while (true) {
        LockSupport.park();
      }
    }, "housekeeper-" + i)).collect(Collectors.toList());
    housekeepers.forEach(t -> {
      t.setDaemon(true);
      t.start();
    });

    AtomicInteger made = new AtomicInteger();
    List<Thread> workers = new ArrayList<>();
    ExecutorService pool = Executors.newFixedThreadPool(4, task -> {
      Thread worker = new Thread(task, "worker-" + made.getAndIncrement());
      worker.setDaemon(true);
      synchronized (workers) {
        workers.add(worker);
      }
      return worker;
    });
    List<CompletableFuture<Void>> requests = IntStream.range(0, 40)
        .mapToObj(i -> CompletableFuture.runAsync(() -> workFor(2000000 + 50000 * i), pool))
        .collect(Collectors.toList());
    requests.forEach(CompletableFuture::join);

    collectReferences(mx, handler);
    rested.await();

    List<Thread> threads = new ArrayList<>(housekeepers);
    synchronized (workers) {
      threads.addAll(workers);
    }
    threads.add(named("reaper"));
    threads.add(handler);
    readAround(args, threads, Collections.singletonMap(handler, handlerFrom));
    pool.shutdown();
  }

  // Takes the agent's figures as args say (a snapshot into args[1], or the
  // tables to socket args[1]), with each thread's CPU time read right
  // before and right after, and prints "cpu <from> <before> <after> <thread>",
  // from being its CPU time when main began (0 when absent from the map).
  static void readAround(String[] args, List<Thread> threads, Map<Thread, Long> from) throws Exception {
    ThreadMXBean mx = ManagementFactory.getThreadMXBean();
    Map<String, Long> before = cpuOf(mx, threads);
    if (args[0].equals("capture")) {
      String result = Recorder.capture(args[1]);
      if (!result.equals("result: null")) {
        throw new IllegalStateException(result);
      }
    } else {
      ThreadChurn.writeTables(Integer.parseInt(args[1]));
    }
    Map<String, Long> after = cpuOf(mx, threads);
    for (Thread t : threads) {
      String name = t.getName();
      long since = from.getOrDefault(t, 0L);
      System.out.println("cpu " + since + " " + before.get(name) + " " + after.get(name) + " " + name);
    }
  }
}
