import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;

// Blocks on ledgers whose owners hold them while blockers wait: in each
// episode an owner takes a fresh ledger's lock, starts the blockers, holds
// the lock until every blocker is blocked on it (Thread.getState, which
// virtual threads answer too) and a little longer, sleeping (a virtual
// owner then unmounts, holding the lock) or spinning (it stays on its
// carrier), and lets go. The blockers time their own blocks. Owners and
// blockers are virtual or platform threads as the kind says; every owner
// first serves a request that throws and catches, like a server's.
//   KIND EPISODES BLOCKERS HOLD_MS   KIND: virtual, virtual-owner, platform-owner
//   pinned THREADS HOLD_MS [LIBRARY]   threads that sleep in a ledger's lock
//       through a native frame (pinning their carriers), while others block
//   ended-holding LIBRARY   a virtual thread ends holding a ledger's monitor
//       (taken through JNI) and a ReentrantLock; others wait on both, bounded
public class LockEpisodes {
  static final class Ledger {
    long entries;
  }

  static final AtomicLong blocks = new AtomicLong();
  static final AtomicLong blockedNs = new AtomicLong();
  static volatile long sink;

  // The blocker's own measure of its block: from its attempt to the lock.
  static void enterLedger(Ledger ledger) {
    long start = System.nanoTime();
    synchronized (ledger) {
      blockedNs.addAndGet(System.nanoTime() - start);
      blocks.incrementAndGet();
      ledger.entries++;
    }
  }

  static void serveRequest(int request) {
    try {
      if (request >= 0) throw new IllegalArgumentException("request " + request);
    } catch (IllegalArgumentException e) {
      sink += e.getMessage().length();
    }
  }

  static Thread.Builder builder(boolean virtual) {
    return virtual ? Thread.ofVirtual() : Thread.ofPlatform();
  }

  static boolean allBlocked(List<Thread> threads) {
    for (Thread t : threads) {
      if (t.getState() != Thread.State.BLOCKED) return false;
    }
    return true;
  }

  static void holdUntilBlocked(List<Thread> blockers, long holdMs, boolean sleep) throws InterruptedException {
    long deadline = System.nanoTime() + 30_000_000_000L;
    // A spinning virtual owner stays on its carrier, the lock in its frames.
    while (!allBlocked(blockers)) {
      if (System.nanoTime() > deadline) throw new IllegalStateException("blockers did not block");
      if (sleep) {
        Thread.sleep(1);
      } else {
        Thread.onSpinWait();
      }
    }
    long end = System.nanoTime() + holdMs * 1_000_000L;
    while (System.nanoTime() < end) {
      if (sleep) {
        Thread.sleep(1);
      } else {
        sink += System.nanoTime() & 1;
      }
    }
  }

  static void episode(int e, boolean virtualOwner, boolean virtualBlockers, int blockerCount, long holdMs)
      throws Exception {
    Ledger ledger = new Ledger();
    List<Thread> blockers = new ArrayList<>();
    Thread owner = builder(virtualOwner).name("owner-" + e).start(() -> {
      serveRequest(e);
      synchronized (ledger) {
        for (int b = 0; b < blockerCount; b++) {
          blockers.add(builder(virtualBlockers).name("blocker-" + e + "-" + b).start(() -> enterLedger(ledger)));
        }
        try {
          holdUntilBlocked(blockers, holdMs, e % 2 == 0);
        } catch (InterruptedException ex) {
          Thread.currentThread().interrupt();
        }
      }
    });
    owner.join();
    for (Thread t : blockers) t.join();
  }

  // The lock's holder sleeps in it through a native frame: pinned.
  static void napInLedger(Ledger ledger, long ms) {
    synchronized (ledger) {
      napThroughNative(ms);
    }
  }

  static native void napThroughNative(long ms);

  static native void enterForGood(Object lock);

  // Called back from napThroughNative.
  static void nap(long ms) throws InterruptedException {
    Thread.sleep(ms);
  }

  static void pinned(int threads, long holdMs) throws Exception {
    Ledger ledger = new Ledger();
    List<Thread> all = new ArrayList<>();
    for (int i = 0; i < threads; i++) {
      all.add(Thread.ofVirtual().start(() -> napInLedger(ledger, holdMs)));
      all.add(Thread.ofVirtual().start(() -> enterLedger(ledger)));
    }
    for (Thread t : all) t.join();
    System.out.println("napped " + threads);
  }

  static void endedHolding() throws Exception {
    Ledger ledger = new Ledger();
    java.util.concurrent.locks.ReentrantLock lock = new java.util.concurrent.locks.ReentrantLock();
    Thread holder = Thread.ofVirtual().start(() -> {
      lock.lock();
      enterForGood(ledger);
    });
    holder.join();
    Thread waiter = Thread.ofPlatform().daemon().start(() -> enterLedger(ledger));
    Thread virtualWaiter = Thread.ofVirtual().start(() -> enterLedger(ledger));
    boolean got = lock.tryLock(200, java.util.concurrent.TimeUnit.MILLISECONDS);
    waiter.join(200);
    virtualWaiter.join(200);
    System.out.println("lock taken " + got + ", ledger entered " + blocks.get());
    System.out.flush();
    // The waiters stay blocked for good.
    System.exit(0);
  }

  public static void main(String[] args) throws Exception {
    String kind = args[0];
    if (kind.equals("pinned") || kind.equals("ended-holding")) {
      System.load(args[kind.equals("pinned") ? 3 : 1]);
      if (kind.equals("pinned")) {
        pinned(Integer.parseInt(args[1]), Long.parseLong(args[2]));
      } else {
        endedHolding();
      }
      return;
    }
    int episodes = Integer.parseInt(args[1]);
    int blockerCount = Integer.parseInt(args[2]);
    long holdMs = Long.parseLong(args[3]);
    boolean virtualOwner = !kind.equals("platform-owner");
    boolean virtualBlockers = !kind.equals("virtual-owner");
    for (int e = 0; e < episodes; e++) episode(e, virtualOwner, virtualBlockers, blockerCount, holdMs);
    System.out.println("blocks " + blocks.get() + " " + blockedNs.get() / 1_000_000.0);
  }
}
