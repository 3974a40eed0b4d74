import java.io.File;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Semaphore;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * A thread-per-request server. "Requests DIR WANTED N": serves waves of
 * requests, a thread started for each and at most 64 in flight, until DIR
 * holds WANTED snapshots and 3 waves were served (40 s at most). A wave is
 * a burst of N short requests; with every 64th a refresh request holds a
 * new cache entry's lock until a reader request is blocked on it and 30 ms
 * more, then ends, while the reader waits for its backend's answer, which
 * comes once the burst has been served. A short request looks its key up
 * in a shared cache under the cache's lock (tens of microseconds of work,
 * so the requests block each other there), stores its answer under the
 * lock again and ends; every eighth first takes one of the 8 slots of a
 * connection pool for 2 ms, waiting on the pool while none is free; every
 * tenth lookup is rejected with an exception that the request catches.
 * Prints "served R rejected J of N" and "waves ok" at the end, the same
 * with or without an agent.
 */
public class Requests {
  static final class Cache {
    final Map<Integer, Long> entries = new HashMap<>();

    synchronized long lookup(int key) {
      long value = entries.getOrDefault(key % 512, 0L);
      // The work under the lock: a parse of the entry.
      for (int i = 0; i < 20000; i++) {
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

  static final class Entry {
    long value;
  }

  static final Cache CACHE = new Cache();
  static final Slots SLOTS = new Slots();
  static final AtomicInteger SERVED = new AtomicInteger();
  static final AtomicInteger REJECTED = new AtomicInteger();
  static volatile long sink;

  static void serve(int key) throws InterruptedException {
    long value;
    try {
      value = CACHE.lookup(key);
    } catch (Rejected e) {
      REJECTED.incrementAndGet();
      value = -1;
    }
    if (key % 8 == 1) {
      SLOTS.take();
      try {
        Thread.sleep(2);
      } finally {
        SLOTS.give();
      }
    }
    CACHE.store(key, value);
    SERVED.incrementAndGet();
  }

  // A request's thread, which gives its place back as it ends.
  static Thread request(String name, Semaphore inFlight, Runnable work) throws InterruptedException {
    inFlight.acquire();
    Thread thread = new Thread(() -> {
      try {
        work.run();
      } finally {
        inFlight.release();
      }
    }, name);
    thread.start();
    return thread;
  }

  static int next;

  // A refresh of a new cache entry that holds the entry's lock until a
  // reader is blocked on it and 30 ms more (the write-back), then ends; the
  // reader reads the entry and waits for its backend's answer.
  static Thread refreshAndRead(String name, CountDownLatch answered) throws InterruptedException {
    Entry entry = new Entry();
    CountDownLatch holding = new CountDownLatch(1);
    Thread reader = new Thread(() -> {
      long value;
      synchronized (entry) {
        value = entry.value;
      }
      try {
        answered.await();
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
      sink += value;
    }, "reader-" + name);
    Thread refresh = new Thread(() -> {
      synchronized (entry) {
        holding.countDown();
        long deadline = System.nanoTime() + 10000000000L;
        while (reader.getState() != Thread.State.BLOCKED && System.nanoTime() < deadline) {
          Thread.onSpinWait();
        }
        try {
          Thread.sleep(30);
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
        entry.value++;
      }
    }, "refresh-" + name);
    refresh.start();
    holding.await();
    reader.start();
    return reader;
  }

  // A burst of short requests, a refresh and its reader started with every
  // 64th; the readers' answers come once the burst is served.
  static void wave(int wave, int burst, Semaphore inFlight) throws Exception {
    CountDownLatch answered = new CountDownLatch(1);
    List<Thread> readers = new ArrayList<>();
    for (int i = 0; i < burst; i++) {
      if (i % 64 == 0) {
        readers.add(refreshAndRead(wave + "-" + i / 64, answered));
      }
      int key = next++;
      request("request-" + key, inFlight, () -> {
        try {
          serve(key);
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
      });
    }
    inFlight.acquire(64);
    inFlight.release(64);
    answered.countDown();
    for (Thread reader : readers) {
      reader.join();
    }
  }

  static int snapshots(File directory) {
    String[] names = directory.list((dir, name) -> name.endsWith(".snp"));
    return names == null ? 0 : names.length;
  }

  public static void main(String[] args) throws Exception {
    File directory = new File(args[0]);
    int wanted = Integer.parseInt(args[1]);
    int burst = Integer.parseInt(args[2]);
    Semaphore inFlight = new Semaphore(64);
    long deadline = System.nanoTime() + 40000000000L;
    int waves = 0;
    do {
      wave(waves++, burst, inFlight);
    } while ((waves < 3 || snapshots(directory) < wanted) && System.nanoTime() < deadline);
    System.out.println("served " + SERVED.get() + " rejected " + REJECTED.get() + " of " + next);
    System.out.println("waves ok");
  }
}
