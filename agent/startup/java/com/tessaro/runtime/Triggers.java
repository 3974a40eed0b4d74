package com.tessaro.runtime;

import java.lang.management.ManagementFactory;
import java.lang.management.MemoryNotificationInfo;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryType;
import java.lang.management.MemoryUsage;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;

import javax.management.Notification;
import javax.management.NotificationEmitter;
import javax.management.NotificationListener;

/**
 * The start-up triggers: a listener line at column 0 followed by indented
 * action lines. A timer runs its actions N seconds after their last run
 * ended (a period missed is skipped, never made up); a heap-usage
 * listener runs them when the heap passed its share and held it over the
 * whole minimum time. Everything runs on one daemon thread; a line that
 * cannot be read is logged and left out, the rest runs.
 */
final class Triggers {
  static final String THREAD_NAME = "KPXAgent-Triggers";

  enum Action {
    CapturePerformanceSnapshot, CaptureMemorySnapshot, CaptureHprofSnapshot
  }

  /** One listener with its actions, as read from the text. */
  static final class Trigger {
    final String line;
    final String kind;
    long delaySeconds;
    int thresholdPercent;
    long minimumTimeMs;
    int maxTriggerCount = 1;
    final List<Action> actions = new ArrayList<Action>();
    // Heap listener state, on the trigger thread only: times fired, since
    // when the share has held (-1: not above it), and whether a firing waits
    // for the heap to fall below the share before the next can come.
    int fired;
    long heldSinceMs = -1;
    boolean waitingForDrop;

    Trigger(String line, String kind) {
      this.line = line;
      this.kind = kind;
    }
  }

  private static final Object LOCK = new Object();
  private static ScheduledThreadPoolExecutor ourExecutor;
  private static HeapWatch ourHeapWatch;

  private Triggers() {
  }

  /** The triggers of the text; each line that cannot be used is logged. */
  static List<Trigger> parse(String text) {
    List<Trigger> triggers = new ArrayList<Trigger>();
    if (text == null) return triggers;
    Trigger current = null;
    boolean skipping = false;
    for (String raw : text.split("[\r\n]+")) {
      String line = raw.trim();
      if (line.isEmpty() || line.startsWith("#")) continue;
      if (!Character.isWhitespace(raw.charAt(0))) {
        keep(triggers, current);
        current = null;
        skipping = false;
        try {
          current = parseListener(line);
        } catch (IllegalArgumentException e) {
          ignored(line, e.getMessage());
          skipping = true;
        }
        continue;
      }
      if (current == null) {
        if (!skipping) ignored(line, "action outside a listener");
        continue;
      }
      try {
        current.actions.add(Action.valueOf(line));
      } catch (IllegalArgumentException e) {
        ignored(line, "unknown action");
      }
    }
    keep(triggers, current);
    return triggers;
  }

  private static void keep(List<Trigger> triggers, Trigger trigger) {
    if (trigger == null) return;
    if (trigger.actions.isEmpty()) {
      ignored(trigger.line, "no action");
    } else {
      triggers.add(trigger);
    }
  }

  private static void ignored(String line, String why) {
    Notices.log("Trigger line ignored: \"" + line + "\": " + why);
  }

  private static Trigger parseListener(String line) {
    String[] words = line.split("\\s+");
    Map<String, String> values = new HashMap<String, String>();
    for (int i = 1; i < words.length; i++) {
      int equals = words[i].indexOf('=');
      if (equals <= 0) throw new IllegalArgumentException("expected name=value: " + words[i]);
      values.put(words[i].substring(0, equals), words[i].substring(equals + 1));
    }
    Trigger trigger = new Trigger(line, words[0]);
    if ("TimerListener".equals(words[0])) {
      String delay = take(values, "delay");
      if (delay == null) throw new IllegalArgumentException("missing delay=");
      if (!delay.endsWith("s")) throw new IllegalArgumentException("delay must be seconds, as delay=<N>s: " + delay);
      trigger.delaySeconds = number("delay", delay.substring(0, delay.length() - 1), 1, Integer.MAX_VALUE);
    } else if ("HeapMemoryUsageListener".equals(words[0])) {
      String percent = take(values, "usageThresholdPercent");
      if (percent == null) throw new IllegalArgumentException("missing usageThresholdPercent=");
      trigger.thresholdPercent = (int) number("usageThresholdPercent", percent, 1, 99);
      String minimum = take(values, "minimumTimeToActivateMs");
      if (minimum != null) trigger.minimumTimeMs = number("minimumTimeToActivateMs", minimum, 0, Integer.MAX_VALUE);
      String count = take(values, "maxTriggerCount");
      if (count != null) trigger.maxTriggerCount = (int) number("maxTriggerCount", count, 1, Integer.MAX_VALUE);
    } else {
      throw new IllegalArgumentException("unknown listener");
    }
    if (!values.isEmpty()) throw new IllegalArgumentException("unknown parameter " + values.keySet().iterator().next());
    return trigger;
  }

  private static String take(Map<String, String> values, String key) {
    return values.remove(key);
  }

  private static long number(String name, String text, long min, long max) {
    long value;
    try {
      value = Long.parseLong(text);
    } catch (NumberFormatException e) {
      throw new IllegalArgumentException("bad number for " + name + ": " + text);
    }
    if (value < min || value > max) {
      throw new IllegalArgumentException(name + " out of range " + min + ".." + max + ": " + text);
    }
    return value;
  }

  /** Starts the triggers on the trigger thread; none: no thread. */
  static void start(List<Trigger> triggers) {
    if (triggers.isEmpty()) return;
    synchronized (LOCK) {
      if (ourExecutor != null) return;
      ScheduledThreadPoolExecutor executor = new ScheduledThreadPoolExecutor(1, new ThreadFactory() {
        @Override
        public Thread newThread(Runnable task) {
          Thread thread = new Thread(task, THREAD_NAME);
          thread.setDaemon(true);
          thread.setUncaughtExceptionHandler(new Thread.UncaughtExceptionHandler() {
            @Override
            public void uncaughtException(Thread t, Throwable e) {
              Notices.log("Trigger thread failed: " + Notices.describe(e));
            }
          });
          return thread;
        }
      });
      executor.setContinueExistingPeriodicTasksAfterShutdownPolicy(false);
      executor.setExecuteExistingDelayedTasksAfterShutdownPolicy(false);
      ourExecutor = executor;
      List<Trigger> heap = new ArrayList<Trigger>();
      for (final Trigger trigger : triggers) {
        if ("TimerListener".equals(trigger.kind)) {
          // A whole period after the last run ended: the periods a stopped
          // JVM or a long capture missed are skipped, not run back to back.
          executor.scheduleWithFixedDelay(new Runnable() {
            @Override
            public void run() {
              runActions(trigger);
            }
          }, trigger.delaySeconds, trigger.delaySeconds, TimeUnit.SECONDS);
        } else {
          heap.add(trigger);
        }
        Notices.log("Trigger started: " + trigger.line);
      }
      if (!heap.isEmpty()) {
        ourHeapWatch = new HeapWatch(executor, heap);
        ourHeapWatch.arm();
      }
    }
  }

  /** At VM exit: no trigger starts any more; a capture in flight ends first. */
  static void stop() {
    synchronized (LOCK) {
      if (ourHeapWatch != null) ourHeapWatch.disarm();
      ourHeapWatch = null;
      if (ourExecutor != null) ourExecutor.shutdown();
    }
    Snapshots.close();
  }

  /**
   * After a failed attach: no trigger runs again, the trigger thread ends
   * and a later attach may start the triggers anew. A capture in flight
   * runs to its end first, however long it takes: the agent it writes
   * through goes next.
   */
  static void cancel() {
    ScheduledThreadPoolExecutor executor;
    synchronized (LOCK) {
      if (ourHeapWatch != null) ourHeapWatch.disarm();
      ourHeapWatch = null;
      executor = ourExecutor;
      ourExecutor = null;
    }
    if (executor == null) return;
    executor.shutdownNow();
    boolean interrupted = false;
    while (!executor.isTerminated()) {
      try {
        executor.awaitTermination(1, TimeUnit.SECONDS);
      } catch (InterruptedException e) {
        interrupted = true;
      }
    }
    if (interrupted) Thread.currentThread().interrupt();
  }

  static void runActions(Trigger trigger) {
    for (Action action : trigger.actions) {
      try {
        switch (action) {
          case CapturePerformanceSnapshot:
            Snapshots.capture(0);
            break;
          case CaptureMemorySnapshot:
            Snapshots.capture(Snapshots.FLAG_MEMORY);
            break;
          case CaptureHprofSnapshot:
            Snapshots.captureHprof();
            break;
          default:
            break;
        }
      } catch (Throwable t) {
        Notices.log("Trigger action " + action + " failed: " + Notices.describe(t));
      }
    }
  }

  /**
   * The heap listeners on the JVM's usage thresholds of the heap pools that
   * support them. The JVM notifies a threshold once per crossing, so the
   * threshold is always the lowest share of a listener still waiting for
   * its crossing; each listener checks its own share, which must hold over
   * its whole minimum time, polled on the trigger thread while any share
   * is held or a fired one waits to be left.
   */
  static final class HeapWatch implements NotificationListener {
    private static final long POLL_MS = 100;

    private final ScheduledThreadPoolExecutor myExecutor;
    private final List<Trigger> myTriggers;
    private final List<MemoryPoolMXBean> myPools = new ArrayList<MemoryPoolMXBean>();
    private NotificationEmitter myEmitter;
    private boolean myArmed;
    private boolean myPollScheduled;
    // Classes rather than lambdas: nothing of java.lang.invoke to start at VM init.
    private final Runnable myEvaluation = new Runnable() {
      @Override
      public void run() {
        evaluate();
      }
    };
    private final Runnable myPoll = new Runnable() {
      @Override
      public void run() {
        myPollScheduled = false;
        evaluate();
      }
    };

    HeapWatch(ScheduledThreadPoolExecutor executor, List<Trigger> triggers) {
      myExecutor = executor;
      myTriggers = triggers;
    }

    void arm() {
      for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
        if (pool.getType() != MemoryType.HEAP || !pool.isUsageThresholdSupported()) continue;
        if (pool.getUsage().getMax() <= 0) continue;
        myPools.add(pool);
      }
      if (myPools.isEmpty()) {
        Notices.log("Heap usage triggers not started: no heap pool with a usage threshold and a maximum");
        return;
      }
      myArmed = true;
      myEmitter = (NotificationEmitter) ManagementFactory.getMemoryMXBean();
      myEmitter.addNotificationListener(this, null, null);
      // The heap may be above a share already: no crossing would tell.
      hand(myEvaluation);
    }

    // Under LOCK.
    void disarm() {
      myArmed = false;
      try {
        if (myEmitter != null) myEmitter.removeNotificationListener(this);
      } catch (Throwable ignored) {
        // already gone
      }
      myEmitter = null;
      for (MemoryPoolMXBean pool : myPools) {
        try {
          pool.setUsageThreshold(0);
        } catch (Throwable ignored) {
          // the threshold stays; nobody listens
        }
      }
    }

    // On the JVM's notification thread: only hands over.
    @Override
    public void handleNotification(Notification notification, Object handback) {
      if (MemoryNotificationInfo.MEMORY_THRESHOLD_EXCEEDED.equals(notification.getType())) hand(myEvaluation);
    }

    private void hand(Runnable task) {
      try {
        myExecutor.execute(task);
      } catch (RejectedExecutionException e) {
        // exit work has begun
      }
    }

    private void evaluate() {
      try {
        step();
      } catch (Throwable t) {
        Notices.log("Heap usage triggers failed: " + Notices.describe(t));
      }
    }

    // On the trigger thread: moves every listener on by the heap as it is now.
    private void step() {
      long nextPollMs = Long.MAX_VALUE;
      for (Trigger trigger : myTriggers) {
        if (trigger.fired >= trigger.maxTriggerCount) continue;
        boolean above = above(trigger.thresholdPercent);
        if (trigger.waitingForDrop) {
          trigger.waitingForDrop = above;
          if (above) nextPollMs = Math.min(nextPollMs, POLL_MS);
          continue;
        }
        if (!above) {
          trigger.heldSinceMs = -1;
          continue;
        }
        long now = System.nanoTime() / 1000000;
        if (trigger.heldSinceMs < 0) trigger.heldSinceMs = now;
        long left = trigger.heldSinceMs + trigger.minimumTimeMs - now;
        if (left > 0) {
          nextPollMs = Math.min(nextPollMs, Math.min(left, POLL_MS));
          continue;
        }
        trigger.heldSinceMs = -1;
        trigger.fired++;
        Notices.log("Heap usage above " + trigger.thresholdPercent + "%: " + trigger.line);
        runActions(trigger);
        if (trigger.fired < trigger.maxTriggerCount) {
          trigger.waitingForDrop = true;
          nextPollMs = Math.min(nextPollMs, POLL_MS);
        }
      }
      if (!setThresholds()) nextPollMs = 0;
      if (nextPollMs == Long.MAX_VALUE || myPollScheduled) return;
      try {
        myExecutor.schedule(myPoll, nextPollMs, TimeUnit.MILLISECONDS);
        myPollScheduled = true;
      } catch (RejectedExecutionException e) {
        // exit work has begun
      }
    }

    /**
     * The threshold goes to the lowest share still waiting for a crossing;
     * none left: the watch ends. False when the heap passed that share
     * while it was being set, which no notification may tell.
     */
    private boolean setThresholds() {
      int lowest = 100;
      boolean open = false;
      for (Trigger trigger : myTriggers) {
        if (trigger.fired >= trigger.maxTriggerCount) continue;
        open = true;
        if (trigger.heldSinceMs < 0 && !trigger.waitingForDrop) lowest = Math.min(lowest, trigger.thresholdPercent);
      }
      synchronized (LOCK) {
        if (!myArmed) return true;
        if (!open) {
          disarm();
          return true;
        }
        if (lowest == 100) return true;
        for (MemoryPoolMXBean pool : myPools) pool.setUsageThreshold(share(pool, lowest));
      }
      return !above(lowest);
    }

    private static long share(MemoryPoolMXBean pool, int percent) {
      return pool.getUsage().getMax() / 100 * percent;
    }

    private boolean above(int percent) {
      for (MemoryPoolMXBean pool : myPools) {
        MemoryUsage usage = pool.getUsage();
        if (usage.getMax() > 0 && usage.getUsed() >= usage.getMax() / 100 * percent) return true;
      }
      return false;
    }
  }
}
