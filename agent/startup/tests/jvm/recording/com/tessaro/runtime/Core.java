package com.tessaro.runtime;

/**
 * A Core for tests (given with _agent_cp): prints every call with its
 * arguments; init answers the system property kpxtest.init (true unless
 * "false"); setupTracing answers false when kpxtest.setupTracing is "false",
 * as on a JVM without a usable Unsafe.
 */
public final class Core {
  private Core() {
  }

  public static boolean init(int minPort, int maxPort, String listen, String sessionName, String snapshotNameFormat,
      String alternateSnapshotDir, String profilerDir, int idePort, long sessionId, int startDelayMs,
      int telemetryLimit, boolean enableOomeDumper, String startupTriggersDescription) {
    System.out.println("init: minPort=" + minPort + " maxPort=" + maxPort + " listen=" + listen + " sessionName="
        + sessionName + " snapshotNameFormat=" + snapshotNameFormat + " alternateSnapshotDir=" + alternateSnapshotDir
        + " profilerDir=" + profilerDir + " idePort=" + idePort + " sessionId=" + sessionId + " startDelayMs="
        + startDelayMs + " telemetryLimit=" + telemetryLimit + " enableOomeDumper=" + enableOomeDumper
        + " triggers=[" + startupTriggersDescription + "]");
    System.out.flush();
    return !"false".equals(System.getProperty("kpxtest.init"));
  }

  public static void runOnJvmExitTriggers() {
    System.out.println("runOnJvmExitTriggers");
  }

  public static void notifySgOnJvmExit() {
    System.out.println("notifySgOnJvmExit");
  }

  public static void captureSnapshotOnExit(long snapshotFlags) {
    System.out.println("captureSnapshotOnExit: " + snapshotFlags);
    System.out.flush();
  }

  // Asked before a memory snapshot at exit; not part of the record.
  public static boolean collectsAtExit() {
    return true;
  }

  public static boolean setupTracing() {
    if ("false".equals(System.getProperty("kpxtest.setupTracing"))) {
      return false;
    }
    return Callback.setupTracing();
  }

  public static void excludeByAdaptiveTracing(int method) {
    Callback.excludeByAdaptiveTracing(method);
  }

  public static boolean ensureUnsafeCreated() {
    return Callback.ensureUnsafeCreated();
  }
}
