import com.tessaro.runtime.Callback;

/**
 * Calls the control natives of Callback the way the Java side does and
 * prints one line per answer. The first argument names the scenario; a
 * socket descriptor may follow.
 */
public class Control {
  interface Call {
    Object run() throws Exception;
  }

  static void show(String label, Call call) {
    String text;
    try {
      Object result = call.run();
      text = String.valueOf(result);
    } catch (Throwable e) {
      text = e.getClass().getName() + ": " + e.getMessage();
    }
    System.out.println(label + "=" + text);
    System.out.flush();
  }

  static int[] twelve(int first) {
    int[] values = new int[12];
    for (int i = 0; i < 12; i++) {
      values[i] = first + i;
    }
    return values;
  }

  public static void main(String[] args) throws Exception {
    String scenario = args[0];
    if (scenario.equals("refusals")) {
      refusals();
    } else if (scenario.equals("cpu")) {
      cpu();
    } else if (scenario.equals("tracing")) {
      tracing();
    } else if (scenario.equals("switches")) {
      switches();
    } else if (scenario.equals("database")) {
      database(Integer.parseInt(args[1]));
    } else if (scenario.equals("events")) {
      events();
    } else if (scenario.equals("marker")) {
      marker();
    } else if (scenario.equals("noagent")) {
      System.load(args[1]);
      noAgent();
    } else if (scenario.equals("gc")) {
      show("forceGarbageCollectionJvmti", () -> Callback.forceGarbageCollectionJvmti());
    }
  }

  static void refusals() {
    show("status", () -> Long.toHexString(Callback.getStatus()));
    show("cpu 8", () -> Callback.startCpuProfiling(8, null));
    show("cpu 0x2000c", () -> Callback.startCpuProfiling(0x2000c, null));
    show("cpu 0x1000c", () -> Callback.startCpuProfiling(0x1000c, null));
    show("cpu tracing", () -> {
      String started = Callback.startCpuProfiling(0xc, null);
      Callback.stopCpuProfiling(false);
      return started;
    });
    show("alloc 0x6002", () -> Callback.startAllocationRecording(1, 0, 0x6002, null));
    show("alloc each -1", () -> Callback.startAllocationRecording(-1, 0, 2, null));
    show("alloc limit -5", () -> Callback.startAllocationRecording(1, -5, 0x2002, null));
    show("alloc exact", () -> Callback.startAllocationRecording(1, 0, 2, null));
    show("alloc again", () -> Callback.startAllocationRecording(3, 0, 0x2002, null));
    show("alloc settings", () -> Callback.getAllocationRecordingSettingsRecordEach() + ","
        + Callback.getAllocationRecordingSettingsSizeLimit());
    show("getStrID null", () -> Callback.getStrID(null));
    show("stop alloc", () -> {
      Callback.stopAllocationRecording();
      return "ok";
    });
    show("clearExceptions", () -> {
      Callback.clearExceptions();
      return "ok";
    });
    show("advanceGeneration", () -> {
      Callback.advanceGeneration("g");
      return "ok";
    });
    show("captureSnapshot", () -> Callback.captureSnapshot("/nonexistent/s.kpx", 0, 0));
    show("status", () -> Long.toHexString(Callback.getStatus()));
  }

  static void cpu() {
    show("start", () -> Callback.startCpuProfiling(4, null));
    show("running", () -> Callback.getStatus() & 0x100c);
    show("again", () -> Callback.startCpuProfiling(4, null));
    show("stop", () -> {
      Callback.stopCpuProfiling(true);
      return Callback.getStatus() & 0x100c;
    });
    show("stop again", () -> {
      Callback.stopCpuProfiling(true);
      return Callback.getStatus() & 0x100c;
    });
  }

  // Tracing started by the option.
  static void tracing() {
    show("running", () -> Long.toHexString(Callback.getStatus() & 0x900c));
    show("again", () -> Callback.startCpuProfiling(12, null));
    show("stop", () -> {
      Callback.stopCpuProfiling(true);
      return Long.toHexString(Callback.getStatus() & 0x900c);
    });
    show("clearExceptions", () -> {
      Callback.clearExceptions();
      return "ok";
    });
  }

  static void switches() {
    show("monitors", () -> Callback.startMonitorProfiling());
    show("monitors again", () -> Callback.startMonitorProfiling());
    show("monitor bit", () -> Callback.getStatus() & 0x80);
    show("stop monitors", () -> {
      Callback.stopMonitorProfiling();
      Callback.stopMonitorProfiling();
      return Callback.getStatus() & 0x80;
    });
    show("stop stack telemetry", () -> {
      Callback.stopStackTelemetry();
      Callback.stopStackTelemetry();
      return Callback.getStatus() & 0x200;
    });
    show("start stack telemetry", () -> {
      Callback.startStackTelemetry();
      Callback.startStackTelemetry();
      return Callback.getStatus() & 0x200;
    });
    show("stop exception profiling", () -> {
      Callback.stopExceptionProfiling();
      return Callback.getStatus() & 0x400;
    });
    show("start exception profiling", () -> {
      Callback.startExceptionProfiling();
      return Callback.getStatus() & 0x400;
    });
    show("clear", () -> {
      Callback.clearCpuData();
      Callback.clearAllocationData();
      Callback.clearMonitorData();
      Callback.dispatchNullable("d_clear_charts", null);
      return "ok";
    });
    show("forceGarbageCollectionJvmti", () -> Callback.forceGarbageCollectionJvmti());
    show("created objects", () -> Callback.getNativeAllocationCounterResult() + ","
        + Callback.getTotalCreatedObjectSize());
    show("statistics", () -> Callback.getDatabaseStatistics().contains("records=") ? "report" : "no report");
    show("message", () -> {
      Callback.message("acc message", "acc detail");
      Callback.message("acc bare", "");
      return "ok";
    });
    show("messageToTable null", () -> {
      Callback.messageToTable(null, "m", "d");
      return "ok";
    });
    show("messageToTable", () -> {
      Callback.messageToTable("Acc", "m", "d");
      return "ok";
    });
    show("onUncaughtException", () -> {
      Callback.onUncaughtException();
      Callback.excludeThreadFromAsyncSampling();
      return "ok";
    });
    show("status", () -> Long.toHexString(Callback.getStatus()));
  }

  static void database(int socket) throws Exception {
    int name = Callback.setProperty("acc.prop", "v1");
    show("same name id", () -> name == Callback.getStrID("acc.prop"));
    int index = Callback.findPropertyRecordIndex(name);
    show("record index", () -> index > 0);
    show("absent record", () -> Callback.findPropertyRecordIndex(Callback.getStrID("acc.absent")));
    Callback.setPropertyByRecordIndex(index, Callback.getStrID("v2"));
    show("negative record index", () -> {
      Callback.setPropertyByRecordIndex(-1, 3);
      return "ok";
    });
    show("eleven values", () -> {
      Callback.storeTelemetryRecord(new int[0], new int[11], new int[0], new int[0]);
      return "ok";
    });
    show("uneven pairs", () -> {
      Callback.storeTelemetryRecord(new int[0], twelve(100), new int[] {3}, new int[0]);
      return "ok";
    });
    Callback.storeTelemetryRecord(new int[0], twelve(100), new int[] {0, 5}, new int[] {1, 2});
    Callback.storeTelemetryRecord(new int[0], twelve(200), new int[] {3, 0}, new int[] {1, 2});
    Thread.sleep(20);
    show("frozen threads", () -> Callback.getFrozenThreadsImpl(0).length > 0);
    show("frozen threads for ever", () -> Callback.getFrozenThreadsImpl(Long.MAX_VALUE).length);
    show("frozen threads since the future", () -> Callback.getFrozenThreadsImpl(Long.MIN_VALUE).length > 0);
    Callback.stopStackTelemetry();
    show("frozen threads without stack telemetry", () -> Callback.getFrozenThreadsImpl(0).length);
    Callback.storeTelemetryRecord(new int[0], twelve(300), new int[0], new int[0]);
    int nullName = Callback.setProperty("acc.null", null);
    System.out.println("property=" + index);
    System.out.println("null property=" + Callback.findPropertyRecordIndex(nullName));
    // Strings, properties and telemetry.
    int tables = 1 | 1 << 12 | 1 << 13;
    Callback.writeTables(socket, tables, new int[20]);
    // Unchanged values keep their stamps: the next transfer leaves them out.
    Callback.setPropertyByRecordIndex(index, Callback.getStrID("v2"));
    Callback.setProperty("acc.null", null);
    int changed = Callback.setProperty("acc.changed", "acc.changed.value");
    System.out.println("changed property=" + Callback.findPropertyRecordIndex(changed));
    int[] ones = new int[20];
    java.util.Arrays.fill(ones, 1);
    Callback.writeTables(socket, tables, ones);
    System.out.println("transferred");
  }

  static void events() {
    show("one line", () -> Callback.createEventTable("acc.Probe", "AccTable"));
    String description = "AccTable\n2\nuptime_ns\n1\nCount\n0\n";
    int id = Callback.createEventTable("acc.Probe", description);
    show("id in range", () -> id >= 32 && id <= 127);
    show("description", () -> description.equals(Callback.getEventTableDescription(id)));
    show("description 31", () -> Callback.getEventTableDescription(31));
    show("description 128", () -> Callback.getEventTableDescription(128));
    show("top names", () -> Callback.getTopEventTableNames().contains("AccTable"));
    show("row", () -> {
      int row = Callback.createEventTableRow(id);
      Callback.setEventTableInt32Column(id, row, 1, 7);
      Callback.setEventTableLongColumn(id, row, 0, 5L);
      Callback.closeEventTableRow(id, row, false, null);
      Callback.deleteEventTableRow(id, row);
      return row > 0;
    });
    show("row of no table", () -> Callback.createEventTableRow(31));
    Callback.setMinimumRecordedLastingEventTime(id, 5);
    Callback.setMinimumRecordedLastingEventTime(200, 5);
    Callback.clearEventTables("AccTable");
    System.out.println("table=" + id);
  }

  static void marker() throws Exception {
    Callback.createMarker(47001, 1);
    show("String", () -> Callback.findLoadedClass("java.lang.String") == String.class);
    show("internal name", () -> Callback.findLoadedClass("java/lang/String"));
    show("unknown", () -> Callback.findLoadedClass("acc.NoSuchClass"));
    show("skip main", () -> Callback.shouldSkipThread());
    System.out.println("marker created");
    System.out.flush();
    System.in.read();
  }

  static void noAgent() {
    show("setProperty", () -> Callback.setProperty("a", "b"));
    show("findPropertyRecordIndex", () -> Callback.findPropertyRecordIndex(1));
    show("createEventTable", () -> Callback.createEventTable("p", "T\n1\nc\n0\n"));
    show("getEventTableDescription", () -> Callback.getEventTableDescription(32));
    show("storeTelemetryRecord", () -> {
      Callback.storeTelemetryRecord(new int[0], new int[12], new int[0], new int[0]);
      return "ok";
    });
    show("getDatabaseStatistics", () -> Callback.getDatabaseStatistics());
    show("writeTables", () -> {
      Callback.writeTables(1, 1, new int[20]);
      return "ok";
    });
    show("createMarker", () -> {
      Callback.createMarker(47002, 1);
      return "ok";
    });
    show("getStrID null", () -> Callback.getStrID(null));
    show("setPropertyByRecordIndex", () -> {
      Callback.setPropertyByRecordIndex(1, 1);
      return "ok";
    });
    show("setMinimumRecordedLastingEventTime", () -> {
      Callback.setMinimumRecordedLastingEventTime(32, 1);
      return "ok";
    });
    // The others must not bring the JVM down either.
    show("getStrID", () -> Callback.getStrID("x"));
    show("message", () -> {
      Callback.message("m", "d");
      return "ok";
    });
    show("messageToTable", () -> {
      Callback.messageToTable("c", "m", "d");
      return "ok";
    });
    show("getTopEventTableNames", () -> Callback.getTopEventTableNames());
    show("clearEventTables", () -> {
      Callback.clearEventTables("T");
      return "ok";
    });
    show("createEventTableRow", () -> Callback.createEventTableRow(32));
    show("closeEventTableRow", () -> {
      Callback.closeEventTableRow(32, 1, false, "x");
      return "ok";
    });
    show("startCpuProfiling", () -> Callback.startCpuProfiling(4, null));
    show("stopCpuProfiling", () -> {
      Callback.stopCpuProfiling(true);
      return "ok";
    });
    show("startMonitorProfiling", () -> Callback.startMonitorProfiling());
    show("stopStackTelemetry", () -> {
      Callback.stopStackTelemetry();
      return "ok";
    });
    show("clearCpuData", () -> {
      Callback.clearCpuData();
      return "ok";
    });
    show("d_clear_charts", () -> Callback.dispatchNullable("d_clear_charts", null));
    show("counters", () -> Callback.getNativeAllocationCounterResult() + "," + Callback.getTotalCreatedObjectSize());
    show("addSnapshotInfo", () -> {
      Callback.addSnapshotInfo("/x", 1);
      return "ok";
    });
    show("findLoadedClass", () -> Callback.findLoadedClass("java.lang.String"));
    show("shouldSkipThread", () -> Callback.shouldSkipThread());
    show("getFrozenThreadsImpl", () -> Callback.getFrozenThreadsImpl(0).length);
    show("forceGarbageCollectionJvmti", () -> Callback.forceGarbageCollectionJvmti());
    show("onUncaughtException", () -> {
      Callback.onUncaughtException();
      Callback.excludeThreadFromAsyncSampling();
      return "ok";
    });
    System.out.println("alive");
  }
}
