package com.tessaro.runtime;

/**
 * The Java side's entry points that the agent calls: initialisation at VM
 * init, the exit work at VM death, and the tracing set-up forwarders.
 */
public final class Core {
  private static volatile boolean ourInitialized;
  private static volatile String ourSessionName;
  private static volatile long ourSessionId;
  private static volatile int ourTelemetryLimit;
  private static volatile String ourStartupTriggers;

  private Core() {
  }

  public static boolean init(int minPort, int maxPort, String listen, String sessionName, String snapshotNameFormat,
      String alternateSnapshotDir, String profilerDir, int idePort, long sessionId, int startDelayMs,
      int telemetryLimit, boolean enableOomeDumper, String startupTriggersDescription) {
    ourSessionName = sessionName;
    ourSessionId = sessionId;
    ourTelemetryLimit = telemetryLimit;
    ourStartupTriggers = startupTriggersDescription;
    ourInitialized = true;
    return true;
  }

  public static boolean isInitialized() {
    return ourInitialized;
  }

  public static void runOnJvmExitTriggers() {
  }

  public static void notifySgOnJvmExit() {
  }

  public static void captureSnapshotOnExit(long snapshotFlags) {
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
