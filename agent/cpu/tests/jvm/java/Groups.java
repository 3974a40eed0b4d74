import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * Threads in named groups that all end before the exit snapshot, each
 * printing "group <thread> <group>" for the group it sees itself in: 90
 * short threads, ten at a time, in the daemon groups "shard-0" to "shard-2"
 * of the daemon group "batch" (the JDK destroys such a group once its last
 * thread has ended; then "destroyed batch"), 80 jobs of a request pool
 * whose threads (group "request-pool") end after a millisecond idle, and
 * main, which returns. With the argument "wait" main first prints "ready"
 * and waits for a line.
 */
public class Groups {
  static final Map<String, String> SEEN = new ConcurrentHashMap<>();
  static volatile long sink;

  static void note() {
    Thread self = Thread.currentThread();
    String group = self.getThreadGroup().getName();
    if (SEEN.putIfAbsent(self.getName(), group) == null) {
      System.out.println("group " + self.getName() + " " + group);
    }
  }

  static void work(int n) {
    long x = 0;
    for (int i = 0; i < 20000 + 100 * n; i++) {
      x = x * 31 + i;
    }
    sink += x;
  }

  static ThreadGroup daemonGroup(ThreadGroup parent, String name) {
    ThreadGroup group = new ThreadGroup(parent, name);
    group.setDaemon(true);
    return group;
  }

  public static void main(String[] args) throws Exception {
    if (args.length > 0 && args[0].equals("wait")) {
      System.out.println("ready");
      new BufferedReader(new InputStreamReader(System.in)).readLine();
    }
    note();
    ThreadGroup batch = daemonGroup(Thread.currentThread().getThreadGroup(), "batch");
    ThreadGroup[] shards = IntStream.range(0, 3).mapToObj(i -> daemonGroup(batch, "shard-" + i))
        .toArray(ThreadGroup[]::new);
    // All made before any starts: a daemon group goes once it holds no
    // thread, started or not.
    List<Thread> burst = IntStream.range(0, 90)
        .mapToObj(i -> new Thread(shards[i % 3], () -> {
          note();
          work(i);
        }, "burst-" + i))
        .collect(Collectors.toList());
    for (int from = 0; from < burst.size(); from += 10) {
      List<Thread> wave = burst.subList(from, from + 10);
      wave.forEach(Thread::start);
      for (Thread t : wave) {
        t.join();
      }
    }
    if (batch.isDestroyed()) {
      System.out.println("destroyed batch");
    }

    ThreadGroup requests = new ThreadGroup("request-pool");
    AtomicInteger number = new AtomicInteger();
    ThreadPoolExecutor pool = new ThreadPoolExecutor(0, 4, 1, TimeUnit.MILLISECONDS, new SynchronousQueue<>(),
        r -> new Thread(requests, r, "job-" + number.getAndIncrement()));
    for (int i = 0; i < 80; i++) {
      final int job = i;
      pool.submit(() -> {
        note();
        work(job);
      }).get();
      // Longer than the keep-alive: most jobs get a thread of their own.
      Thread.sleep(3);
    }
    pool.shutdown();
    pool.awaitTermination(20, TimeUnit.SECONDS);
  }
}
