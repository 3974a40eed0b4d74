import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadInfo;
import java.lang.management.ThreadMXBean;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * Contended locks as a service has them, each thread timing its own waits
 * through ThreadMXBean (contention monitoring on). The modes with a path P
 * print one line per lock class with the threads' own figures for entering
 * it, "blocked CLASS COUNT MS", and for waiting in it, "waited CLASS COUNT
 * MS reentry COUNT MS" (the JDK counts the re-entry after a notify as
 * blocked), then one line per thread, "thread NAME blocked COUNT MS waited
 * COUNT MS", then capture a performance snapshot to P.
 * "service P": "ready", then at a line on standard input 16 pool threads
 * serve 24 requests each: a transfer between two accounts (1-3 ms of CPU
 * work under both locks), a cache lookup (a short sleep under its lock),
 * 100 audit entries (a hot lock), and an item put into a wait/notify buffer
 * or, on every other thread, taken from it.
 * "bench": the same service at once, then "work_ms=" and its wall time.
 * "ledger N": N threads post 50 entries each to 8 ledger accounts (a few
 * microseconds under an account's lock), then "work_ms=" and the wall time
 * from the first post to the last, and "posted=" with the count.
 * "ownerends P": 40 times a fresh thread holds a lock until a waiter is
 * blocked on it, then leaves it and ends, at once or 5 ms later.
 * "crowd P": 500 threads block on one lock held by main, enter it one by
 * one, block on it again; the snapshot is captured and the program exits
 * with all 500 still blocked.
 * "desks P": 8 desk threads start, "ready", then at a line on standard
 * input each books 400 times: counts under a counter lock held a few
 * microseconds, takes and returns one of 2 connections of a pool (its lock
 * held a few microseconds, a wait while none is free) and appends to a
 * journal that every 64th entry sorts and clears under its lock. Each lock keeps the
 * names of the threads that ever held it and the program prints them,
 * "holders CLASS NAME...", after the figures; the desks stay alive until
 * the snapshot is captured.
 * "attached P": run by a program that embeds the JVM and gives this class
 * runAttached: 4 desk threads count under a counter lock while 6 native
 * threads attach, count under it too and detach, 40 times each; figures
 * and holders as in "desks", a native thread's attachments together.
 * "pool P M": a connection pool of 4 slots (Slots) serves 160 short request
 * threads; each waits on the pool while no slot is free, holds its slot
 * 2 ms, gives it back and ends. A snapshot is captured to M while they run
 * and end ("mid: " and its result), the one to P after they all ended.
 */
public class LockService {
  static final class Account {
    final int id;
    long balance = 1000;

    Account(int id) {
      this.id = id;
    }
  }

  static final class Cache {
    final Map<Integer, Long> entries = new HashMap<>();
  }

  static final class Audit {
    final List<Integer> trail = new ArrayList<>();
  }

  static final class Buffer {
    final ArrayDeque<Long> items = new ArrayDeque<>();
  }

  /** A lock that remembers who held it; the set is guarded by the lock itself. */
  static class Held {
    final Set<String> holders = new TreeSet<>();

    void enteredBy(Thread thread) {
      holders.add(thread.getName());
    }
  }

  static final class Counter extends Held {
    long value;
  }

  static final class Connection {
    long uses;

    // The bookkeeping of a checkout or a return, under the pool's lock: a
    // few microseconds.
    void stamp() {
      long h = ++uses;
      for (int j = 0; j < 4000; j++) {
        h = h * 31 + j;
      }
      sink += h;
    }
  }

  static final class Pool extends Held {
    final ArrayDeque<Connection> idle = new ArrayDeque<>(Arrays.asList(new Connection(), new Connection()));
  }

  static final class Journal extends Held {
    final List<String> lines = new ArrayList<>();
    int flushed;
  }

  static final class Slots {
    int free = 4;
  }

  static final class Gate {
    volatile int round = -1;
    volatile int passed;
  }

  static final ThreadMXBean MX = ManagementFactory.getThreadMXBean();
  static final String[] KINDS = {"Account", "Cache", "Audit", "Buffer", "Gate", "Counter", "Pool", "Journal", "Slots"};
  static final int ACCOUNT = 0, CACHE = 1, AUDIT = 2, BUFFER = 3, GATE = 4, COUNTER = 5, POOL = 6, JOURNAL = 7, SLOTS = 8;
  static volatile long sink;

  /** One thread's own figures by lock class, from the JDK's counters. */
  static final class Tally {
    final String thread = Thread.currentThread().getName();
    final long[][] blocked = new long[KINDS.length][2];
    final long[][] waited = new long[KINDS.length][2];
    final long[][] reentry = new long[KINDS.length][2];
    long[] mark = now();

    static long[] now() {
      ThreadInfo info = MX.getThreadInfo(Thread.currentThread().getId());
      return new long[] {info.getBlockedCount(), info.getBlockedTime(), info.getWaitedCount(), info.getWaitedTime()};
    }

    void start() {
      mark = now();
    }

    // Blocked figures since the mark to the kind; a new mark.
    void blockedIn(int kind) {
      long[] at = now();
      blocked[kind][0] += at[0] - mark[0];
      blocked[kind][1] += at[1] - mark[1];
      mark = at;
    }

    // A wait since the mark: its waited figures, and the blocked ones of
    // getting the lock back.
    void waitedIn(int kind) {
      long[] at = now();
      waited[kind][0] += at[2] - mark[2];
      waited[kind][1] += at[3] - mark[3];
      reentry[kind][0] += at[0] - mark[0];
      reentry[kind][1] += at[1] - mark[1];
      mark = at;
    }
  }

  static void cpuWork(long ns) {
    long end = MX.getCurrentThreadCpuTime() + ns;
    long x = 0;
    while (MX.getCurrentThreadCpuTime() < end) {
      for (int i = 0; i < 1000; i++) {
        x = x * 31 + i;
      }
    }
    sink += x;
  }

  final Account[] accounts = IntStream.range(0, 6).mapToObj(Account::new).toArray(Account[]::new);
  final Cache cache = new Cache();
  final Audit audit = new Audit();
  final Buffer buffer = new Buffer();

  void transfer(Tally tally, Account from, Account to, long amount) {
    Account first = from.id < to.id ? from : to;
    Account second = first == from ? to : from;
    tally.start();
    synchronized (first) {
      synchronized (second) {
        tally.blockedIn(ACCOUNT);
        cpuWork(ThreadLocalRandom.current().nextLong(1000000, 3000000));
        from.balance -= amount;
        to.balance += amount;
      }
    }
  }

  long lookup(Tally tally, int key) throws InterruptedException {
    tally.start();
    synchronized (cache) {
      tally.blockedIn(CACHE);
      Long value = cache.entries.get(key);
      if (value == null || key % 3 == 0) {
        // A slow backend behind the lock.
        Thread.sleep(1);
        value = (long) key * key;
        cache.entries.put(key, value);
      }
      return value;
    }
  }

  void audit(Tally tally, int n, int what) {
    tally.start();
    for (int i = 0; i < n; i++) {
      synchronized (audit) {
        int h = what * 31 + i;
        for (int j = 0; j < 3000; j++) {
          h = h * 31 + j;
        }
        audit.trail.add(h);
        if (audit.trail.size() > 256) {
          audit.trail.sort(null);
          audit.trail.clear();
        }
      }
    }
    tally.blockedIn(AUDIT);
  }

  void put(Tally tally, long item) {
    tally.start();
    synchronized (buffer) {
      tally.blockedIn(BUFFER);
      buffer.items.add(item);
      // Only takers wait, one item each.
      buffer.notify();
    }
  }

  long take(Tally tally) throws InterruptedException {
    tally.start();
    synchronized (buffer) {
      tally.blockedIn(BUFFER);
      while (buffer.items.isEmpty()) {
        buffer.wait();
        tally.waitedIn(BUFFER);
      }
      return buffer.items.poll();
    }
  }

  Tally serve(int worker, int requests) throws InterruptedException {
    Tally tally = new Tally();
    ThreadLocalRandom random = ThreadLocalRandom.current();
    boolean producer = worker % 2 == 0;
    for (int r = 0; r < requests; r++) {
      // A consumer's request starts with an item, a producer's ends with one.
      if (!producer) {
        sink += take(tally);
      }
      int a = random.nextInt(accounts.length);
      int b = (a + 1 + random.nextInt(accounts.length - 1)) % accounts.length;
      transfer(tally, accounts[a], accounts[b], random.nextInt(10));
      sink += lookup(tally, random.nextInt(20));
      audit(tally, 100, r);
      if (producer) {
        put(tally, r);
      }
    }
    return tally;
  }

  static void print(List<Tally> tallies) {
    for (int kind = 0; kind < KINDS.length; kind++) {
      long[] b = new long[2], w = new long[2], re = new long[2];
      for (Tally t : tallies) {
        for (int i = 0; i < 2; i++) {
          b[i] += t.blocked[kind][i];
          w[i] += t.waited[kind][i];
          re[i] += t.reentry[kind][i];
        }
      }
      String name = "LockService$" + KINDS[kind];
      if (b[0] > 0) {
        System.out.println("blocked " + name + " " + b[0] + " " + b[1]);
      }
      if (w[0] > 0) {
        System.out.println("waited " + name + " " + w[0] + " " + w[1] + " reentry " + re[0] + " " + re[1]);
      }
    }
    for (Tally t : tallies) {
      long[] b = new long[2], w = new long[2];
      for (int k = 0; k < KINDS.length; k++) {
        for (int i = 0; i < 2; i++) {
          b[i] += t.blocked[k][i];
          w[i] += t.waited[k][i];
        }
      }
      System.out.println("thread " + t.thread + " blocked " + b[0] + " " + b[1] + " waited " + w[0] + " " + w[1]);
    }
  }

  static void service(String path) throws Exception {
    LockService service = new LockService();
    // Every class and path in use before the measured run.
    Tally warm = new Tally();
    service.transfer(warm, service.accounts[0], service.accounts[1], 1);
    service.lookup(warm, 1);
    service.audit(warm, 1, 0);
    service.put(warm, 1);
    service.take(warm);
    if (path == null) {
      long start = System.nanoTime();
      service.serveAll();
      System.out.println("work_ms=" + (System.nanoTime() - start) / 1000000);
      return;
    }
    System.out.println("ready");
    new BufferedReader(new InputStreamReader(System.in)).readLine();
    print(service.serveAll());
    System.out.println(Recorder.capture(path));
  }

  List<Tally> serveAll() throws Exception {
    AtomicInteger number = new AtomicInteger();
    ExecutorService pool = Executors.newFixedThreadPool(16, r -> new Thread(r, "svc-" + number.getAndIncrement()));
    List<Future<Tally>> futures = IntStream.range(0, 16)
        .mapToObj(w -> pool.submit(() -> serve(w, 24))).collect(Collectors.toList());
    List<Tally> tallies = new ArrayList<>();
    for (Future<Tally> f : futures) {
      tallies.add(f.get());
    }
    pool.shutdown();
    return tallies;
  }

  // Until the thread is blocked on a lock (within 20 s), polling every
  // millisecond or, to see it at once, spinning.
  static void awaitBlocked(Thread thread, boolean spin) throws InterruptedException {
    long deadline = System.nanoTime() + 20000000000L;
    while (thread.getState() != Thread.State.BLOCKED && System.nanoTime() < deadline) {
      if (spin) {
        Thread.yield();
      } else {
        Thread.sleep(1);
      }
    }
  }

  static void ownerEnds(String path) throws Exception {
    Gate gate = new Gate();
    int rounds = 40;
    List<Tally> tallies = new ArrayList<>();
    Thread waiter = new Thread(() -> {
      Tally tally = new Tally();
      for (int r = 0; r < rounds; r++) {
        while (gate.round < r) {
          Thread.yield();
        }
        // The round's owner holds the gate until this thread blocks on it.
        tally.start();
        synchronized (gate) {
          tally.blockedIn(GATE);
          gate.passed = r + 1;
        }
      }
      tallies.add(tally);
    }, "waiter");
    waiter.start();
    for (int r = 0; r < rounds; r++) {
      final long holdMs = r % 2 == 0 ? 0 : 5;
      CountDownLatch holding = new CountDownLatch(1);
      Thread owner = new Thread(() -> {
        synchronized (gate) {
          holding.countDown();
          try {
            // Gone at once, before anyone could look it up, or a little later.
            awaitBlocked(waiter, holdMs == 0);
            Thread.sleep(holdMs);
          } catch (InterruptedException e) {
            throw new RuntimeException(e);
          }
        }
      }, "owner-" + r);
      owner.start();
      holding.await();
      gate.round = r;
      owner.join();
      while (gate.passed <= r) {
        Thread.sleep(1);
      }
    }
    waiter.join();
    print(tallies);
    System.out.println(Recorder.capture(path));
  }

  static void crowd(String path) throws Exception {
    Gate gate = new Gate();
    int count = 500;
    CountDownLatch second = new CountDownLatch(1);
    List<Tally> tallies = new ArrayList<>();
    List<Thread> threads = new ArrayList<>();
    // The JDK's classes behind the figures, loaded before 500 threads need them.
    new Tally();
    synchronized (gate) {
      for (int i = 0; i < count; i++) {
        Thread t = new Thread(() -> {
          Tally tally = new Tally();
          synchronized (gate) {
            tally.blockedIn(GATE);
            gate.passed++;
            tallies.add(tally);
          }
          try {
            second.await();
          } catch (InterruptedException e) {
            return;
          }
          synchronized (gate) {
            gate.passed++;
          }
        }, "crowd-" + i);
        t.setDaemon(true);
        threads.add(t);
        t.start();
      }
      for (Thread t : threads) {
        awaitBlocked(t, false);
      }
    }
    while (gate.passed < count) {
      Thread.sleep(1);
    }
    synchronized (gate) {
      second.countDown();
      for (Thread t : threads) {
        awaitBlocked(t, false);
      }
      print(tallies);
      System.out.println(Recorder.capture(path));
      System.out.flush();
      System.exit(0);
    }
  }

  static void acquire(Tally tally, Slots pool) throws InterruptedException {
    tally.start();
    synchronized (pool) {
      tally.blockedIn(SLOTS);
      while (pool.free == 0) {
        pool.wait();
        tally.waitedIn(SLOTS);
      }
      pool.free--;
    }
  }

  static void release(Tally tally, Slots pool) {
    tally.start();
    synchronized (pool) {
      tally.blockedIn(SLOTS);
      pool.free++;
      pool.notify();
    }
  }

  static void pool(String path, String midPath) throws Exception {
    Slots pool = new Slots();
    List<Tally> tallies = Collections.synchronizedList(new ArrayList<>());
    CountDownLatch open = new CountDownLatch(1);
    // The JDK's classes behind the figures, loaded before 160 threads need them.
    new Tally();
    List<Thread> requests = IntStream.range(0, 160).mapToObj(i -> new Thread(() -> {
      Tally tally = new Tally();
      try {
        open.await();
        acquire(tally, pool);
        try {
          Thread.sleep(2);
        } finally {
          release(tally, pool);
        }
      } catch (InterruptedException e) {
        throw new RuntimeException(e);
      }
      // Read by the thread itself before it ends.
      tallies.add(tally);
    }, "request-" + i)).collect(Collectors.toList());
    requests.forEach(Thread::start);
    open.countDown();
    String mid = Recorder.capture(midPath);
    for (Thread t : requests) {
      t.join();
    }
    System.out.println("mid: " + mid);
    print(tallies);
    System.out.println(Recorder.capture(path));
  }

  static final class Desks {
    final Counter counter = new Counter();
    final Pool pool = new Pool();
    final Journal journal = new Journal();

    // A few microseconds under the counter's lock, per batch of counts.
    void count(Tally tally, Thread self, int n) {
      tally.start();
      for (int i = 0; i < n; i++) {
        synchronized (counter) {
          counter.enteredBy(self);
          long h = counter.value++;
          for (int j = 0; j < 4000; j++) {
            h = h * 31 + j;
          }
          sink += h;
        }
      }
      tally.blockedIn(COUNTER);
    }

    void withConnection(Tally tally, Thread self, Consumer<Connection> use) throws InterruptedException {
      Connection connection;
      tally.start();
      synchronized (pool) {
        pool.enteredBy(self);
        if (pool.idle.isEmpty()) {
          tally.blockedIn(POOL);
          do {
            pool.wait();
            tally.waitedIn(POOL);
          } while (pool.idle.isEmpty());
        }
        connection = pool.idle.poll();
        connection.stamp();
      }
      tally.blockedIn(POOL);
      try {
        use.accept(connection);
      } finally {
        tally.start();
        synchronized (pool) {
          pool.enteredBy(self);
          connection.stamp();
          pool.idle.push(connection);
          pool.notify();
        }
        tally.blockedIn(POOL);
      }
    }

    void log(Tally tally, Thread self, String entry) {
      tally.start();
      synchronized (journal) {
        journal.enteredBy(self);
        journal.lines.add(entry);
        if (journal.lines.size() >= 64) {
          journal.flushed += String.join("\n", journal.lines.stream().sorted().collect(Collectors.toList())).length();
          journal.lines.clear();
        }
      }
      tally.blockedIn(JOURNAL);
    }

    Tally book(CountDownLatch go) throws InterruptedException {
      Thread self = Thread.currentThread();
      go.await();
      Tally tally = new Tally();
      long[] work = new long[1];
      for (int r = 0; r < 400; r++) {
        count(tally, self, 20);
        int booking = r;
        withConnection(tally, self, connection -> {
          for (int j = 0; j < 20000; j++) {
            work[0] = work[0] * 31 + j + booking + connection.uses;
          }
        });
        log(tally, self, self.getName() + " booked " + r + " " + (work[0] & 0xff));
      }
      return tally;
    }
  }

  static void desks(String path) throws Exception {
    Desks desks = new Desks();
    int count = 8;
    CountDownLatch go = new CountDownLatch(1);
    CountDownLatch captured = new CountDownLatch(1);
    List<Tally> tallies = Collections.synchronizedList(new ArrayList<>());
    CountDownLatch done = new CountDownLatch(count);
    List<Thread> threads = IntStream.range(0, count).mapToObj(i -> new Thread(() -> {
      try {
        tallies.add(desks.book(go));
        done.countDown();
        captured.await();
      } catch (InterruptedException e) {
        throw new IllegalStateException("desk interrupted", e);
      }
    }, "desk-" + i)).collect(Collectors.toList());
    threads.forEach(Thread::start);
    System.out.println("ready");
    new BufferedReader(new InputStreamReader(System.in)).readLine();
    go.countDown();
    done.await();
    print(tallies);
    for (Held lock : new Held[] {desks.counter, desks.pool, desks.journal}) {
      synchronized (lock) {
        System.out.println("holders " + lock.getClass().getName() + " " + String.join(" ", lock.holders));
      }
    }
    System.out.println(Recorder.capture(path));
    captured.countDown();
    for (Thread t : threads) {
      t.join();
    }
  }

  /** Native threads that attach, call attachedWork and detach, round after round; the failed rounds. */
  static native int runAttached(String name, int threads, int rounds);

  static Desks attachedDesks;
  static final Map<String, Tally> ATTACHED = new java.util.concurrent.ConcurrentHashMap<>();

  static void attachedWork() {
    Thread self = Thread.currentThread();
    Tally tally = ATTACHED.computeIfAbsent(self.getName(), name -> new Tally());
    attachedDesks.count(tally, self, 20);
  }

  static void attached(String path) throws Exception {
    attachedDesks = new Desks();
    List<Tally> tallies = Collections.synchronizedList(new ArrayList<>());
    AtomicInteger number = new AtomicInteger();
    ExecutorService desks = Executors.newFixedThreadPool(4, task -> new Thread(task, "desk-" + number.getAndIncrement()));
    List<Future<Tally>> booked = new ArrayList<>();
    for (int i = 0; i < 4; i++) {
      booked.add(desks.submit(() -> {
        Tally tally = new Tally();
        tallies.add(tally);
        Thread self = Thread.currentThread();
        for (int r = 0; r < 200; r++) {
          attachedDesks.count(tally, self, 20);
        }
        return tally;
      }));
    }
    int failed = runAttached("native", 6, 40);
    for (Future<Tally> f : booked) {
      f.get();
    }
    desks.shutdown();
    tallies.addAll(ATTACHED.values());
    print(tallies);
    synchronized (attachedDesks.counter) {
      System.out.println("holders " + Counter.class.getName() + " " + String.join(" ", attachedDesks.counter.holders));
      System.out.println("counted " + attachedDesks.counter.value + " failed " + failed);
    }
    System.out.println(Recorder.capture(path));
  }

  static void ledger(int threads) throws Exception {
    Account[] ledger = IntStream.range(0, 8).mapToObj(Account::new).toArray(Account[]::new);
    CountDownLatch go = new CountDownLatch(1);
    List<Thread> posters = IntStream.range(0, threads).mapToObj(i -> new Thread(() -> {
      try {
        go.await();
      } catch (InterruptedException e) {
        throw new IllegalStateException(e);
      }
      for (int r = 0; r < 50; r++) {
        Account account = ledger[(i + r * 3) % ledger.length];
        synchronized (account) {
          long h = account.balance++;
          for (int j = 0; j < 2000; j++) {
            h = h * 31 + j;
          }
          sink += h;
        }
      }
    }, "poster-" + i)).collect(Collectors.toList());
    posters.forEach(Thread::start);
    long start = System.nanoTime();
    go.countDown();
    for (Thread t : posters) {
      t.join();
    }
    System.out.println("work_ms=" + (System.nanoTime() - start) / 1000000);
    System.out.println("posted=" + Arrays.stream(ledger).mapToLong(a -> a.balance - 1000).sum());
  }

  public static void main(String[] args) throws Exception {
    MX.setThreadContentionMonitoringEnabled(true);
    if (args[0].equals("service")) {
      service(args[1]);
    } else if (args[0].equals("bench")) {
      service(null);
    } else if (args[0].equals("ledger")) {
      ledger(Integer.parseInt(args[1]));
    } else if (args[0].equals("desks")) {
      desks(args[1]);
    } else if (args[0].equals("ownerends")) {
      ownerEnds(args[1]);
    } else if (args[0].equals("attached")) {
      attached(args[1]);
    } else if (args[0].equals("pool")) {
      pool(args[1], args[2]);
    } else {
      crowd(args[1]);
    }
  }
}
