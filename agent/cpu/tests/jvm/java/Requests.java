import java.io.File;
import java.util.HashMap;
import java.util.Map;
import java.util.concurrent.Semaphore;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * A thread-per-request server. "Requests DIR WANTED N": serves requests in
 * rounds of N, a thread started for each and at most 48 in flight, until
 * DIR holds WANTED snapshots (40 s at most). A request looks its key up in
 * a shared cache under the cache's lock (a few dozen microseconds of work,
 * so the requests block each other there), takes one of the 8 slots of a
 * connection pool, waiting on the pool while none is free, works for a
 * millisecond, gives the slot back, stores its answer in the cache under
 * its lock again and ends; every tenth request's lookup is rejected with
 * an exception that the request catches. Prints "served R rejected J" and
 * "rounds ok" at the end, the same with or without an agent.
 */
public class Requests {
  static final class Cache {
    final Map<Integer, Long> entries = new HashMap<>();

    synchronized long lookup(int key) {
      long value = entries.getOrDefault(key % 512, 0L);
      // The work under the lock: a parse of the entry.
      for (int i = 0; i < 2000; i++) {
        value = value * 31 + (i ^ key);
      }
      if (key % 10 == 0) {
        throw new Rejected(key);
      }
      return value;
    }

    synchronized void store(int key, long value) {
      entries.put(key % 512, value);
    }
  }

  static final class Rejected extends RuntimeException {
    Rejected(int key) {
      super("key " + key);
    }
  }

  static final class Slots {
    int free = 8;

    synchronized void take() throws InterruptedException {
      while (free == 0) {
        wait();
      }
      free--;
    }

    synchronized void give() {
      free++;
      notify();
    }
  }

  static final Cache CACHE = new Cache();
  static final Slots SLOTS = new Slots();
  static final AtomicInteger SERVED = new AtomicInteger();
  static final AtomicInteger REJECTED = new AtomicInteger();
  static volatile long sink;

  static void serve(int key) {
    long value;
    try {
      value = CACHE.lookup(key);
    } catch (Rejected e) {
      REJECTED.incrementAndGet();
      value = -1;
    }
    try {
      SLOTS.take();
      try {
        long end = System.nanoTime() + 1000000;
        while (System.nanoTime() < end) {
          sink += value & 7;
        }
      } finally {
        SLOTS.give();
      }
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      return;
    }
    CACHE.store(key, value);
    SERVED.incrementAndGet();
  }

  static int snapshots(File directory) {
    String[] names = directory.list((dir, name) -> name.endsWith(".snp"));
    return names == null ? 0 : names.length;
  }

  public static void main(String[] args) throws Exception {
    File directory = new File(args[0]);
    int wanted = Integer.parseInt(args[1]);
    int perRound = Integer.parseInt(args[2]);
    Semaphore inFlight = new Semaphore(48);
    long deadline = System.nanoTime() + 40000000000L;
    int rounds = 0;
    int next = 0;
    do {
      for (int i = 0; i < perRound; i++) {
        inFlight.acquire();
        int key = next++;
        Thread request = new Thread(() -> {
          try {
            serve(key);
          } finally {
            inFlight.release();
          }
        }, "request-" + key);
        request.start();
      }
      rounds++;
    } while (snapshots(directory) < wanted && System.nanoTime() < deadline);
    inFlight.acquire(48);
    System.out.println("served " + SERVED.get() + " rejected " + REJECTED.get() + " of " + next);
    System.out.println(rounds > 0 ? "rounds ok" : "no rounds");
  }
}
