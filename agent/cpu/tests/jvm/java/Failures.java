import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.IntStream;

/**
 * A small bookkeeping service whose exceptions travel the ways real code
 * sends them. "Failures P [N]": runs every shape N times (default 300),
 * prints what it saw (the same with or without an agent), then one line
 * "made CLASS N" per exception class with the objects it made of it, and
 * with a profiling agent captures a performance snapshot to P.
 * "Failures periodic DIR COUNT P": first waits (40 s at most) until DIR
 * holds COUNT snapshots, then runs the transfers once.
 * "Failures rethrows K N P": N transactions whose filter catches a lease
 * conflict, releases K leases, each release failing with an exception of
 * its own that the filter catches, then throws the conflict on; and three
 * threads that each shed 1000 requests by throwing one preallocated
 * exception from two places, with 9 new exceptions thrown and caught
 * between two throws. Prints what it saw, the "made" lines and captures.
 * "Failures runners R N W M P": R runners start together, each serving the
 * same N requests twice (a retry pass), every request failing with the
 * rejection prepared for its code (one object per code, shared by all);
 * then W callers meet a circuit breaker that trips M times, each time all
 * of them throwing its one new CircuitOpen at once, on a call and its
 * retry. Prints what it saw, the "made" lines and captures.
 * The shapes:
 *   transfer: a failed debit's catch block rolls back through a helper that
 *     throws and catches a warning of its own, then rethrows the failure.
 *   resources: try-with-resources whose close() fails every second time,
 *     the body every third time (the close failure then suppressed).
 *   settle: a finally block that tries an audit, which throws and catches.
 *   reflection: Method.invoke of a method that throws; the wrapper is
 *     caught right away, the thrown exception nowhere in Java code.
 *   callbacks: a native method calls back a Java method that throws; the
 *     native code keeps the exception, passes it on, or throws it again.
 *   deep: an exception passed 2000 frames up, each frame catching it,
 *     logging through a failing helper and throwing it on.
 *   shared: one exception object thrown over and over on two threads.
 *   moody: a class whose getMessage() throws, also left uncaught on a
 *     thread; quiet: a Throwable that fills in no stack trace.
 *   captured: three threads throw and catch while snapshots are captured.
 */
public class Failures {
  static final Map<String, AtomicInteger> MADE = new ConcurrentHashMap<>();
  static volatile long sink;

  static void made(Throwable t) {
    MADE.computeIfAbsent(t.getClass().getName(), k -> new AtomicInteger()).incrementAndGet();
  }

  static class Failure extends RuntimeException {
    Failure(String message) {
      super(message);
      made(this);
    }

    Failure(String message, boolean stackTrace) {
      super(message, null, false, stackTrace);
      made(this);
    }
  }

  static final class TransferFailure extends Failure {
    TransferFailure(int id) {
      super("debit " + id);
    }
  }

  static final class RollbackWarning extends Failure {
    RollbackWarning(int id) {
      super("journal busy for " + id);
    }
  }

  static final class ParseFailure extends Failure {
    ParseFailure(int line) {
      super("bad line " + line);
    }
  }

  static final class CloseFailure extends Failure {
    CloseFailure() {
      super("close");
    }
  }

  static final class LedgerFailure extends Failure {
    LedgerFailure(int id) {
      super("ledger " + id);
    }
  }

  static final class AuditWarning extends Failure {
    AuditWarning() {
      super("audit");
    }
  }

  static final class ValidationFailure extends IllegalArgumentException {
    ValidationFailure(int value) {
      super("invalid " + value);
      made(this);
    }
  }

  // One class per way the native caller treats it.
  static final class KeptFailure extends Failure {
    KeptFailure() {
      super("kept by the native caller");
    }
  }

  static final class PassedFailure extends Failure {
    PassedFailure() {
      super("passed on by the native caller");
    }
  }

  static final class RethrownFailure extends Failure {
    RethrownFailure() {
      super("thrown again by the native caller");
    }
  }

  static final class DeepFailure extends Failure {
    DeepFailure() {
      super("deep");
    }
  }

  static final class NoteWarning extends Failure {
    NoteWarning() {
      super("note");
    }
  }

  static final class SharedFailure extends Failure {
    SharedFailure() {
      super("shared");
    }
  }

  static final class MoodyFailure extends Failure {
    MoodyFailure() {
      super("moody");
    }

    @Override
    public String getMessage() {
      throw new MessageFailure();
    }
  }

  static final class MessageFailure extends Failure {
    MessageFailure() {
      super("no message today");
    }
  }

  static final class QuietFailure extends Throwable {
    QuietFailure() {
      made(this);
    }

    @Override
    public synchronized Throwable fillInStackTrace() {
      return this;
    }
  }

  static final class LeaseConflict extends Failure {
    LeaseConflict(int id) {
      super("lease conflict in transaction " + id);
    }
  }

  static final class ReleaseFailure extends Failure {
    ReleaseFailure(int lease) {
      super("lease " + lease + " not released");
    }
  }

  static final class Overloaded extends Failure {
    Overloaded() {
      super("overloaded");
    }
  }

  static final class ProbeFailure extends Failure {
    ProbeFailure(int i) {
      super("probe " + i);
    }
  }

  // Prepared once per error code, without a stack trace.
  static final class CannedRejection extends Failure {
    CannedRejection(int code) {
      super("rejected with code " + code, false);
    }
  }

  static final class CircuitOpen extends Failure {
    CircuitOpen(int trip) {
      super("circuit open since trip " + trip);
    }
  }

  static final class CapturedFailure extends Failure {
    CapturedFailure(int i) {
      super("while capturing " + i);
    }
  }

  // ---- transfer

  static final class Accounts {
    int warnings;

    void debit(int id) {
      if (id % 3 == 0) {
        throw new TransferFailure(id);
      }
      sink += id;
    }

    void journal(int id) {
      throw new RollbackWarning(id);
    }

    void rollback(int id) {
      try {
        journal(id);
      } catch (RollbackWarning w) {
        warnings++;
      }
    }

    void transfer(int id) {
      try {
        debit(id);
      } catch (TransferFailure e) {
        rollback(id);
        throw e;
      }
    }
  }

  static String transfers(int n) {
    Accounts accounts = new Accounts();
    int failed = 0;
    for (int id = 0; id < n; id++) {
      try {
        accounts.transfer(id);
      } catch (TransferFailure e) {
        failed++;
      }
    }
    return "transfers failed " + failed + " warnings " + accounts.warnings;
  }

  // ---- resources

  static final class Source implements AutoCloseable {
    final int line;

    Source(int line) {
      this.line = line;
    }

    @Override
    public void close() {
      if (line % 2 == 0) {
        throw new CloseFailure();
      }
    }
  }

  static int parse(int line) {
    try (Source source = new Source(line)) {
      if (source.line % 3 == 0) {
        throw new ParseFailure(line);
      }
      return line;
    }
  }

  static String parses(int n) {
    int failed = 0;
    int suppressed = 0;
    for (int line = 0; line < n; line++) {
      try {
        sink += parse(line);
      } catch (ParseFailure | CloseFailure e) {
        failed++;
        suppressed += e.getSuppressed().length;
      }
    }
    return "parses failed " + failed + " suppressed " + suppressed;
  }

  // ---- settle

  static int audits;

  static void book(int id) {
    if (id % 2 == 1) {
      throw new LedgerFailure(id);
    }
  }

  static void audit() {
    throw new AuditWarning();
  }

  static void settle(int id) {
    try {
      book(id);
    } finally {
      try {
        audit();
      } catch (AuditWarning w) {
        audits++;
      }
    }
  }

  static String settles(int n) {
    int failed = 0;
    for (int id = 0; id < n; id++) {
      try {
        settle(id);
      } catch (LedgerFailure e) {
        failed++;
      }
    }
    return "settles failed " + failed + " audits " + audits;
  }

  // ---- reflection

  static int validate(int value) {
    if (value % 2 == 0) {
      throw new ValidationFailure(value);
    }
    return value;
  }

  static String reflection(int n) throws Exception {
    Method method = Failures.class.getDeclaredMethod("validate", int.class);
    int rejected = 0;
    for (int i = 0; i < n; i++) {
      try {
        sink += (Integer) method.invoke(null, i);
      } catch (InvocationTargetException e) {
        made(e);
        if (e.getCause() instanceof ValidationFailure) {
          rejected++;
        }
      }
    }
    return "reflection rejected " + rejected;
  }

  // ---- callbacks

  static native int visit(int mode, int value);

  // Called back by visit; fails for every fourth value.
  static int visited(int mode, int value) {
    if (value % 4 != 0) {
      return value;
    }
    if (mode == 0) {
      throw new KeptFailure();
    }
    throw mode == 1 ? new PassedFailure() : new RethrownFailure();
  }

  static String callbacks(int n) {
    System.load(System.getProperty("failures.native"));
    int kept = 0;
    int caught = 0;
    for (int mode = 0; mode < 3; mode++) {
      for (int i = 0; i < n; i++) {
        try {
          if (visit(mode, i) < 0) {
            kept++;
          }
        } catch (PassedFailure | RethrownFailure e) {
          caught++;
        }
      }
    }
    return "callbacks kept " + kept + " caught " + caught;
  }

  // ---- deep

  static int notes;

  static void note(int depth) {
    try {
      if (depth >= 0) {
        throw new NoteWarning();
      }
    } catch (NoteWarning w) {
      notes++;
    }
  }

  static int relay(int depth) {
    if (depth == 0) {
      throw new DeepFailure();
    }
    try {
      return relay(depth - 1) + 1;
    } catch (DeepFailure e) {
      note(depth);
      throw e;
    }
  }

  static String deep(int depth) throws Exception {
    int[] caught = new int[1];
    Thread thread = new Thread(null, () -> {
      try {
        sink += relay(depth);
      } catch (DeepFailure e) {
        caught[0]++;
      }
    }, "deep", 256L << 20);
    thread.start();
    thread.join();
    return "deep caught " + caught[0] + " notes " + notes;
  }

  // ---- shared

  static final SharedFailure SHARED = new SharedFailure();

  static String shared(int n) throws Exception {
    AtomicInteger caught = new AtomicInteger();
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < 2; t++) {
      Thread thread = new Thread(() -> {
        for (int i = 0; i < n; i++) {
          try {
            throw SHARED;
          } catch (SharedFailure e) {
            caught.incrementAndGet();
          }
        }
      }, "shared-" + t);
      threads.add(thread);
      thread.start();
    }
    for (Thread thread : threads) {
      thread.join();
    }
    return "shared caught " + caught.get();
  }

  // ---- moody and quiet

  static String moody(int n) throws Exception {
    int unspoken = 0;
    for (int i = 0; i < n; i++) {
      try {
        throw new MoodyFailure();
      } catch (MoodyFailure e) {
        try {
          sink += e.toString().length();
        } catch (MessageFailure m) {
          unspoken++;
        }
      }
    }
    Thread loose = new Thread(() -> {
      throw new MoodyFailure();
    }, "moody");
    loose.start();
    loose.join();
    return "moody unspoken " + unspoken;
  }

  static void hush(int i) throws QuietFailure {
    if (i >= 0) {
      throw new QuietFailure();
    }
  }

  static String quiet(int n) {
    int caught = 0;
    for (int i = 0; i < n; i++) {
      try {
        hush(i);
      } catch (QuietFailure e) {
        caught += e.getStackTrace().length + 1;
      }
    }
    return "quiet caught " + caught;
  }

  // ---- rethrows

  static int released;

  static void commit(int id) {
    throw new LeaseConflict(id);
  }

  static void release(int lease) {
    throw new ReleaseFailure(lease);
  }

  static void filter(int id, int leases) {
    try {
      commit(id);
    } catch (LeaseConflict e) {
      for (int lease = 0; lease < leases; lease++) {
        try {
          release(lease);
        } catch (ReleaseFailure f) {
          released++;
        }
      }
      throw e;
    }
  }

  static String rethrows(int leases, int n) {
    int conflicts = 0;
    for (int id = 0; id < n; id++) {
      try {
        filter(id, leases);
      } catch (LeaseConflict e) {
        conflicts++;
      }
    }
    return "conflicts " + conflicts + " released " + released;
  }

  // Made on first use only.
  static final class Shedding {
    static final Overloaded OVERLOADED = new Overloaded();
  }

  static void admit() {
    throw Shedding.OVERLOADED;
  }

  static void enqueue() {
    throw Shedding.OVERLOADED;
  }

  static void probe(int i) {
    throw new ProbeFailure(i);
  }

  static String shedding(int requests) throws Exception {
    AtomicInteger shed = new AtomicInteger();
    AtomicInteger probed = new AtomicInteger();
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < 3; t++) {
      Thread thread = new Thread(() -> {
        for (int i = 0; i < requests; i++) {
          try {
            if (i % 2 == 0) {
              admit();
            } else {
              enqueue();
            }
          } catch (Overloaded e) {
            shed.incrementAndGet();
          }
          for (int k = 0; k < 9; k++) {
            try {
              probe(k);
            } catch (ProbeFailure e) {
              probed.incrementAndGet();
            }
          }
        }
      }, "shedder-" + t);
      threads.add(thread);
      thread.start();
    }
    for (Thread thread : threads) {
      thread.join();
    }
    return "shed " + shed.get() + " probed " + probed.get();
  }

  // ---- runners and a stampede

  static void serve(CannedRejection[] canned, int code) {
    throw canned[code];
  }

  static void await(CyclicBarrier barrier) {
    try {
      barrier.await();
    } catch (Exception e) {
      throw new IllegalStateException(e);
    }
  }

  static void joinAll(List<Thread> threads) throws InterruptedException {
    threads.forEach(Thread::start);
    for (Thread thread : threads) {
      thread.join();
    }
  }

  static String runners(int count, int requests) throws Exception {
    CannedRejection[] canned = IntStream.range(0, requests).mapToObj(CannedRejection::new)
        .toArray(CannedRejection[]::new);
    CyclicBarrier start = new CyclicBarrier(count);
    AtomicLong rejected = new AtomicLong();
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < count; t++) {
      threads.add(new Thread(() -> {
        await(start);
        for (int pass = 0; pass < 2; pass++) {
          for (int code = 0; code < requests; code++) {
            try {
              serve(canned, code);
            } catch (CannedRejection e) {
              rejected.incrementAndGet();
            }
          }
        }
      }, "runner-" + t));
    }
    joinAll(threads);
    return "runners rejected " + rejected.get();
  }

  static void call(CircuitOpen open) {
    throw open;
  }

  // The callers poll the breaker rather than wait on a lock, so that they
  // meet each trip's CircuitOpen at the same moment.
  static final class Breaker {
    volatile CircuitOpen open;
    final AtomicInteger failedOnce = new AtomicInteger();

    CircuitOpen awaitTrip(CircuitOpen last) {
      CircuitOpen now;
      for (int polls = 0; (now = open) == last; polls++) {
        pause(polls);
      }
      return now;
    }
  }

  // Spins a while, then lets the other threads run (there may be fewer
  // processors than callers).
  static void pause(int polls) {
    if (polls < 10000) {
      Thread.onSpinWait();
    } else {
      Thread.yield();
    }
  }

  static String stampede(int callers, int trips) throws Exception {
    Breaker breaker = new Breaker();
    AtomicLong failed = new AtomicLong();
    List<Thread> threads = new ArrayList<>();
    for (int c = 0; c < callers; c++) {
      threads.add(new Thread(() -> {
        CircuitOpen last = null;
        for (int trip = 0; trip < trips; trip++) {
          last = breaker.awaitTrip(last);
          for (int attempt = 0; attempt < 2; attempt++) {
            try {
              call(last);
            } catch (CircuitOpen e) {
              failed.incrementAndGet();
            }
          }
          breaker.failedOnce.incrementAndGet();
        }
      }, "caller-" + c));
    }
    threads.forEach(Thread::start);
    for (int trip = 1; trip <= trips; trip++) {
      for (int polls = 0; breaker.failedOnce.get() < callers * (trip - 1); polls++) {
        pause(polls);
      }
      breaker.open = new CircuitOpen(trip);
    }
    for (Thread thread : threads) {
      thread.join();
    }
    return "stampede failed " + failed.get();
  }

  // ---- captured

  static String captured(int n, String path) throws Exception {
    AtomicInteger caught = new AtomicInteger();
    CountDownLatch started = new CountDownLatch(3);
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < 3; t++) {
      Thread thread = new Thread(() -> {
        started.countDown();
        for (int i = 0; i < n * 10; i++) {
          try {
            if (i % 2 == 0) {
              throw new CapturedFailure(i);
            }
          } catch (CapturedFailure e) {
            caught.incrementAndGet();
          }
        }
      }, "captured-" + t);
      threads.add(thread);
      thread.start();
    }
    started.await();
    for (int i = 0; i < 3; i++) {
      String result = capture(path + "." + i);
      if (!result.equals("result: null") && !result.equals("no agent")) {
        System.out.println(result);
      }
    }
    for (Thread thread : threads) {
      thread.join();
    }
    return "captured caught " + caught.get();
  }

  static String capture(String path) throws Exception {
    Method method;
    try {
      method = Class.forName("com.tessaro.runtime.Callback").getMethod("captureSnapshot", String.class, int.class,
          long.class);
    } catch (ClassNotFoundException e) {
      return "no agent";
    }
    return "result: " + method.invoke(null, path, 0, 0L);
  }

  // Snapshots in the directory, waited for until there are as many.
  static int waitForSnapshots(String directory, int count) throws InterruptedException {
    long deadline = System.nanoTime() + 40000000000L;
    int seen = 0;
    while (seen < count && System.nanoTime() < deadline) {
      Thread.sleep(50);
      String[] names = new java.io.File(directory).list();
      seen = 0;
      for (String name : names == null ? new String[0] : names) {
        if (name.endsWith(".snp")) {
          seen++;
        }
      }
    }
    return seen;
  }

  public static void main(String[] args) throws Exception {
    if (args[0].equals("periodic")) {
      int wanted = Integer.parseInt(args[2]);
      System.out.println("periodic snapshots " + Math.min(wanted, waitForSnapshots(args[1], wanted)));
      System.out.println(transfers(30));
      printMade();
      System.out.println(capture(args[3]));
      return;
    }
    if (args[0].equals("rethrows")) {
      System.out.println(rethrows(Integer.parseInt(args[1]), Integer.parseInt(args[2])));
      System.out.println(shedding(1000));
      printMade();
      System.out.println(capture(args[3]));
      return;
    }
    if (args[0].equals("runners")) {
      System.out.println(runners(Integer.parseInt(args[1]), Integer.parseInt(args[2])));
      System.out.println(stampede(Integer.parseInt(args[3]), Integer.parseInt(args[4])));
      printMade();
      System.out.println(capture(args[5]));
      return;
    }
    String path = args[0];
    int n = args.length > 1 ? Integer.parseInt(args[1]) : 300;
    try {
      System.out.println(transfers(n));
      System.out.println(parses(n));
      System.out.println(settles(n));
      System.out.println(reflection(n));
      System.out.println(callbacks(n));
      System.out.println(deep(2000));
      System.out.println(shared(n));
      System.out.println(moody(n));
      System.out.println(quiet(n));
      System.out.println(captured(n, path));
    } catch (RuntimeException e) {
      // The service's last line of defence, which the JVM names as the
      // catcher of what a native caller or a reflective call meets first.
      System.out.println("unexpected " + e);
    }
    printMade();
    System.out.println(capture(path));
  }

  static void printMade() {
    for (Map.Entry<String, AtomicInteger> made : new TreeMap<>(MADE).entrySet()) {
      System.out.println("made " + made.getKey() + " " + made.getValue());
    }
  }
}
