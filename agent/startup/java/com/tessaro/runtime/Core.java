package com.tessaro.runtime;

import com.sun.management.HotSpotDiagnosticMXBean;
import com.sun.management.VMOption;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;

/**
 * The Java side's entry points that the agent calls: initialisation at VM
 * init, the exit work at VM death, the check of the JIT flags for
 * asynchronous sampling, and the tracing set-up forwarders.
 */
public final class Core {
  private static volatile boolean ourInitialized;
  private static volatile int ourMinPort;
  private static volatile int ourMaxPort;
  private static volatile String ourListen;
  private static volatile String ourSessionName;
  private static volatile String ourProfilerDir;
  private static volatile int ourIdePort;
  private static volatile long ourSessionId;
  private static volatile int ourStartDelayMs;
  private static volatile int ourTelemetryLimit;
  private static volatile boolean ourOomeDumperEnabled;
  private static volatile String ourStartupTriggers;
  private static volatile Thread ourShutdownHook;
  private static volatile boolean ourShutdownBegun;

  private Core() {
  }

  /**
   * Keeps the option values and starts the triggers. A trigger that cannot
   * be read is logged and left out; nothing here stops the start.
   */
  public static boolean init(int minPort, int maxPort, String listen, String sessionName, String snapshotNameFormat,
      String alternateSnapshotDir, String profilerDir, int idePort, long sessionId, int startDelayMs,
      int telemetryLimit, boolean enableOomeDumper, String startupTriggersDescription) {
    ourMinPort = minPort;
    ourMaxPort = maxPort;
    ourListen = listen;
    ourSessionName = sessionName;
    ourProfilerDir = profilerDir;
    ourIdePort = idePort;
    ourSessionId = sessionId;
    ourStartDelayMs = startDelayMs;
    ourTelemetryLimit = telemetryLimit;
    ourOomeDumperEnabled = enableOomeDumper;
    ourStartupTriggers = startupTriggersDescription;
    try {
      Snapshots.configure(sessionName, snapshotNameFormat, alternateSnapshotDir);
      Triggers.start(Triggers.parse(startupTriggersDescription));
    } catch (Throwable t) {
      Notices.log("Triggers not started: " + Notices.describe(t));
    }
    watchShutdown();
    try {
      Snapshots.removeStaleWork();
    } catch (Throwable t) {
      Notices.log("Stale capture work folders not removed: " + Notices.describe(t));
    }
    ourInitialized = true;
    return true;
  }

  /**
   * Undoes init after a failed attach: the agent's threads must not outlive
   * it, and a capture in flight ends before the agent goes.
   */
  public static void undoInit() {
    ourInitialized = false;
    Thread hook = ourShutdownHook;
    ourShutdownHook = null;
    try {
      if (hook != null) Runtime.getRuntime().removeShutdownHook(hook);
    } catch (Throwable t) {
      // shutdown in progress: the hook runs, and only tells the agent's collections
    }
    try {
      Triggers.cancel();
    } catch (Throwable t) {
      Notices.log("Stopping the triggers failed: " + Notices.describe(t));
    }
  }

  public static boolean isInitialized() {
    return ourInitialized;
  }

  public static void runOnJvmExitTriggers() {
    try {
      Triggers.stop();
    } catch (Throwable t) {
      Notices.log("Stopping the triggers failed: " + Notices.describe(t));
    }
  }

  public static void notifySgOnJvmExit() {
  }

  /** The snapshot the agent decided on at VM exit, with its flags. */
  public static void captureSnapshotOnExit(long snapshotFlags) {
    try {
      Snapshots.captureOnExit(snapshotFlags);
    } catch (Throwable t) {
      Notices.log("Exit snapshot failed: " + Notices.describe(t));
    }
  }

  /**
   * From the shutdown hooks on, a capture that waits for its collection
   * gives up rather than hold the exit much longer. A concurrent
   * collector's threads stop after the hooks, and a collection asked for
   * from then on never ends: from the hooks on the agent asks for none
   * there, and one in flight ends first (for a bounded time).
   */
  private static void watchShutdown() {
    try {
      final boolean stopCollections = !collectsAtExit();
      if (stopCollections) Callback.dispatchLong("d_collector_stops_at_exit");
      Thread hook = new Thread(new Runnable() {
        @Override
        public void run() {
          shutdownBegun(stopCollections);
        }
      }, "KPXAgent-Shutdown");
      try {
        Runtime.getRuntime().addShutdownHook(hook);
        ourShutdownHook = hook;
      } catch (IllegalStateException e) {
        // attached while the JVM exits
        shutdownBegun(stopCollections);
      }
    } catch (Throwable t) {
      Notices.log("No shutdown hook for the captures: " + Notices.describe(t));
    }
  }

  private static void shutdownBegun(boolean stopCollections) {
    ourShutdownBegun = true;
    try {
      Callback.dispatchLong("d_shutdown_begun");
      if (stopCollections) Callback.dispatchLong("d_stop_collections");
    } catch (Throwable t) {
      Notices.log("The agent not told of the shutdown: " + Notices.describe(t));
    }
  }

  /**
   * Whether the JVM's shutdown has begun: as it begins the JVM starts every
   * shutdown hook, the agent's among them. Asks nothing that could throw.
   */
  static boolean shutdownHasBegun() {
    Thread hook = ourShutdownHook;
    return ourShutdownBegun || (hook != null && hook.getState() != Thread.State.NEW);
  }

  /**
   * Whether a full collection can still be asked for at VM death. The
   * concurrent collectors' threads have stopped by then, so a request would
   * never end; the heap dump then leaves out what no walk from the roots
   * reaches.
   */
  public static boolean collectsAtExit() {
    try {
      for (GarbageCollectorMXBean collector : ManagementFactory.getGarbageCollectorMXBeans()) {
        String name = collector.getName();
        if (name.startsWith("ZGC") || name.startsWith("Shenandoah")) return false;
      }
      return true;
    } catch (Throwable t) {
      Notices.log("No collection before the exit snapshot: " + Notices.describe(t));
      return false;
    }
  }

  /**
   * At the first start of asynchronous sampling. Unless DebugNonSafepoints
   * was turned off at the JVM's start, the JIT records debug information
   * between safepoints for an agent that receives compiled-method events,
   * and the stacks the signal reads then put much of the time of an inlined
   * method on its caller.
   */
  public static void checkAsyncSamplingFlags() {
    try {
      HotSpotDiagnosticMXBean diagnostics = ManagementFactory.getPlatformMXBean(HotSpotDiagnosticMXBean.class);
      boolean turnedOff = false;
      // Not shown while diagnostic options are locked, when it is surely at
      // its default: asked for only when unlocked, so that asking throws
      // nothing.
      if (Boolean.parseBoolean(diagnostics.getVMOption("UnlockDiagnosticVMOptions").getValue())) {
        try {
          VMOption option = diagnostics.getVMOption("DebugNonSafepoints");
          turnedOff = !Boolean.parseBoolean(option.getValue()) && option.getOrigin() != VMOption.Origin.DEFAULT;
        } catch (IllegalArgumentException absent) {
          // a JVM without it
        }
      }
      if (!turnedOff) {
        Notices.logAndTell("Asynchronous sampling: start the JVM with -XX:+UnlockDiagnosticVMOptions "
            + "-XX:-DebugNonSafepoints, or methods that the JIT inlined lose much of their time to their callers");
      }
    } catch (Throwable t) {
      Notices.log("Asynchronous sampling: DebugNonSafepoints not read: " + Notices.describe(t));
    }
  }

  public static boolean setupTracing() {
    return Callback.setupTracing();
  }

  public static void excludeByAdaptiveTracing(int method) {
    Callback.excludeByAdaptiveTracing(method);
  }

  public static boolean ensureUnsafeCreated() {
    return Callback.ensureUnsafeCreated();
  }
}
