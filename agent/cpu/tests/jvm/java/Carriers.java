import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.ReentrantLock;
import java.util.stream.Collectors;
import java.util.stream.IntStream;
import java.util.stream.LongStream;

/**
 * A request server on virtual threads (Java 21 and later): requests come
 * in bursts of 100, each on a virtual thread of its own, and compute in a
 * stream in pieces, sleeping or booking under a shared lock between them,
 * so each leaves its carrier and resumes on any; the carriers of the JDK's
 * scheduler run them all and rest between the bursts. A while after the
 * last request, "Carriers capture <path> <requests>" takes a performance
 * snapshot into the path, "Carriers transfer <socket> <requests>" hands the
 * agent's tables to the socket. Each carrier's CPU time (ThreadMXBean) is
 * read right before and right after, and printed as
 * "cpu 0 <before> <after> <thread>".
 */
public class Carriers {
  static final ReentrantLock LEDGER = new ReentrantLock();
  static final AtomicLong answered = new AtomicLong();
  static volatile long sink;

  static long compute(int request, int piece) {
    return LongStream.range(0, 20000 + 1000 * (request % 7))
        .map(i -> (i * 2654435761L + piece) ^ (i >>> 3))
        .filter(v -> (v & 3) != 0)
        .sum();
  }

  // Computes in pieces; between them it waits for a backend (a sleep) or
  // books under the shared lock.
  static void serve(int request) throws InterruptedException {
    long total = 0;
    for (int piece = 0; piece < 6; piece++) {
      total += compute(request, piece);
      if (piece % 2 == 0) {
        Thread.sleep(1);
      } else {
        LEDGER.lock();
        try {
          sink += total;
          Thread.yield();
        } finally {
          LEDGER.unlock();
        }
      }
    }
    sink += total;
    answered.incrementAndGet();
  }

  static ExecutorService virtualThreads() throws Exception {
    // Through reflection: the program is compiled for Java 8.
    return (ExecutorService) Executors.class.getMethod("newVirtualThreadPerTaskExecutor").invoke(null);
  }

  public static void main(String[] args) throws Exception {
    // Several carriers, however few processors the machine has; read when
    // the first virtual thread starts.
    System.setProperty("jdk.virtualThreadScheduler.parallelism", "4");
    int requests = Integer.parseInt(args[2]);
    ExecutorService server = virtualThreads();
    // Requests come in bursts, and the carriers rest between them.
    for (int burst = 0; burst < requests; burst += 100) {
      List<Future<?>> pending = IntStream.range(burst, Math.min(requests, burst + 100))
          .mapToObj(i -> server.submit(() -> {
            serve(i);
            return null;
          }))
          .collect(Collectors.toCollection(ArrayList::new));
      for (Future<?> request : pending) {
        request.get();
      }
      Thread.sleep(10);
    }
    server.shutdown();
    if (!server.awaitTermination(30, TimeUnit.SECONDS) || answered.get() != requests) {
      throw new IllegalStateException("answered " + answered.get() + " of " + requests);
    }
    List<Thread> carriers = Thread.getAllStackTraces().keySet().stream()
        .filter(t -> t.getClass().getName().equals("jdk.internal.misc.CarrierThread"))
        .collect(Collectors.toList());
    // Quiet for a while, as a server between its busy hours.
    Thread.sleep(200);
    Housekeeping.readAround(args, carriers, Collections.emptyMap());
  }
}
