package frontend;

import com.tessaro.Natives;
import com.tessaro.runtime.Callback;
import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;

/**
 * The front end's process as the profiler's UI runs it: the agent library
 * loaded with System.load, no agent started. Calls the front end's natives
 * and the runtime natives that need no agent, and exits 1 after printing
 * every failed check. Arguments: the agent library, the marker helper
 * program, the directory of these classes. Java 8 language level: child
 * pids come from the shell that execs each child.
 */
public final class NativesEndToEnd {
  private static final List<String> ourFailures = new ArrayList<>();

  public static int staticInt = 42;
  public static long staticLong = 1L << 40;
  public static Object staticObject = "static";
  public int instanceInt = 7;
  public long instanceLong = -3;
  public Object instanceObject = "instance";

  public static String twice(String text) {
    return text + text;
  }

  public String describe() {
    return "instance " + instanceInt;
  }

  public String prefixed(Object value) {
    return "p:" + value;
  }

  private NativesEndToEnd() {
  }

  private static void check(String what, Object expected, Object actual) {
    boolean same = expected == null ? actual == null
        : expected instanceof int[] && actual instanceof int[] ? Arrays.equals((int[]) expected, (int[]) actual)
        : expected.equals(actual);
    if (!same) {
      String shown = actual instanceof int[] ? Arrays.toString((int[]) actual) : String.valueOf(actual);
      ourFailures.add(what + ": expected <" + (expected instanceof int[] ? Arrays.toString((int[]) expected) : expected)
          + "> but was <" + shown + ">");
    }
  }

  private static void checkTrue(String what, boolean condition) {
    if (!condition) {
      ourFailures.add(what);
    }
  }

  /** The call must throw exactly this class with this message. */
  private static void checkThrows(String what, Class<? extends Throwable> type, String message, Runnable call) {
    try {
      call.run();
      ourFailures.add(what + ": nothing thrown");
    } catch (Throwable t) {
      if (t.getClass() != type || (message != null && !message.equals(t.getMessage()))) {
        ourFailures.add(what + ": expected " + type.getName() + " \"" + message + "\" but got " + t);
      }
    }
  }

  private static boolean waitFor(Supplier<Boolean> condition) throws InterruptedException {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
    while (System.nanoTime() < deadline) {
      if (condition.get()) {
        return true;
      }
      Thread.sleep(20);
    }
    return condition.get();
  }

  /** A child started through sh, which prints its pid and then execs the command. */
  private static final class Child {
    final Process process;
    final int pid;
    final BufferedReader out;

    Child(String... command) throws Exception {
      List<String> line = new ArrayList<>(Arrays.asList("/bin/sh", "-c", "echo $$; exec \"$0\" \"$@\""));
      line.addAll(Arrays.asList(command));
      process = new ProcessBuilder(line).start();
      out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
      pid = Integer.parseInt(out.readLine().trim());
    }
  }

  private static int ownPid() throws Exception {
    return Integer.parseInt(new File("/proc/self").getCanonicalFile().getName());
  }

  private static String readAll(java.io.InputStream in) throws Exception {
    java.io.ByteArrayOutputStream bytes = new java.io.ByteArrayOutputStream();
    byte[] buffer = new byte[4096];
    for (int n; (n = in.read(buffer)) > 0;) {
      bytes.write(buffer, 0, n);
    }
    return new String(bytes.toByteArray(), StandardCharsets.UTF_8);
  }

  private static void reap(Process process) throws InterruptedException {
    process.destroyForcibly();
    process.waitFor();
  }

  private static int countTriples(int[] triples, int pid, int port, int flags) {
    int count = 0;
    for (int i = 0; i + 2 < triples.length; i += 3) {
      if (triples[i] == pid) {
        count += triples[i + 1] == port && triples[i + 2] == flags ? 1 : 100;
      }
    }
    return count;
  }

  private static void fixedAnswersAndFacts() throws Exception {
    check("matches *Test MyTest", true, Natives.matches("*Test", "MyTest"));
    check("matches MyTest *Test", false, Natives.matches("MyTest", "*Test"));
    check("matches null null", true, Natives.matches(null, null));
    check("matches null a", false, Natives.matches(null, "a"));
    check("matches * null", true, Natives.matches("*", null));
    check("getPlatform", "linux-x86-64", Natives.getPlatform());
    check("getDefaultTaDir", "/tmp/", Natives.getDefaultTaDir());
    check("getSpecialJavaPids", new int[0], Natives.getSpecialJavaPids());
    check("is64BitMachine", true, Natives.is64BitMachine());
    check("getPid", ownPid(), Natives.getPid());
    check("getProcessType own", 64, Natives.getProcessType(Natives.getPid()));
    checkTrue("getHostName", !Natives.getHostName().isEmpty());
    checkTrue("getSystemPhysicalMemorySize", Natives.getSystemPhysicalMemorySize() > 0);
    long t0 = Natives.getTimeNsForTracing();
    checkTrue("getTimeNsForTracing", t0 > 0 && Natives.getTimeNsForTracing() >= t0);

    Natives.createMutex("m");
    check("isAdministrator", false, Natives.isAdministrator());
    check("runAsAdministratorImpl", 0, Natives.runAsAdministratorImpl("c", new String[] {"a"}, "/"));
    check("getProcessID", 0, Natives.getProcessID(12345L));
    check("getWinRegStringValue", null, Natives.getWinRegStringValue(1, "k", "n"));
    check("getWinRegIntValue", 0, Natives.getWinRegIntValue(1, "k", "n", 5));
    check("createWinRegKey", false, Natives.createWinRegKey(1, "k"));
    Natives.deleteWinRegValue(1, "k", "n");
    Natives.setWinRegStringValue(1, "k", "n", "v");
    Natives.setWinRegIntValue(1, "k", "n", 3);

    Child gone = new Child("/bin/true");
    gone.process.waitFor();
    for (int pid : new int[] {0, -1, gone.pid}) {
      check("getCommandLineByPid " + pid, "", Natives.getCommandLineByPid(pid));
      check("getProcessType " + pid, -1, Natives.getProcessType(pid));
      check("isLivePid " + pid, false, Natives.isLivePid(pid));
      check("getProcessOwner " + pid, null, Natives.getProcessOwner(pid));
      check("getProcessPathByPid " + pid, "", Natives.getProcessPathByPid(pid));
      check("getOtherProcessCpuTimeNs " + pid, -1L, Natives.getOtherProcessCpuTimeNs(pid));
      check("getSessionNameFromMarker " + pid, "", Natives.getSessionNameFromMarker(pid));
    }
  }

  private static void childProcesses(String classes) throws Exception {
    Child sleep = new Child("/bin/sleep", "30");
    int pid = sleep.pid;
    // The launcher's helper may still be execing the program.
    checkTrue("sleep child started",
        waitFor(() -> "/bin/sleep\n30".equals(Natives.getCommandLineByPid(pid))));
    check("getCommandLineByPid sleep", "/bin/sleep\n30", Natives.getCommandLineByPid(pid));
    check("getSessionNameByCommandLine sleep", "sleep", Natives.getSessionNameByCommandLine(pid));
    check("getProcessType sleep", 64, Natives.getProcessType(pid));
    check("isLivePid sleep", true, Natives.isLivePid(pid));
    check("getProcessOwner sleep", System.getProperty("user.name"), Natives.getProcessOwner(pid));
    check("getProcessPathByPid sleep", new File("/bin/sleep").getCanonicalPath(), Natives.getProcessPathByPid(pid));
    checkTrue("getOtherProcessCpuTimeNs sleep", Natives.getOtherProcessCpuTimeNs(pid) >= 0);
    reap(sleep.process);
    check("getCommandLineByPid reaped", "", Natives.getCommandLineByPid(pid));
    check("getProcessType reaped", -1, Natives.getProcessType(pid));
    check("isLivePid reaped", false, Natives.isLivePid(pid));
    check("getProcessOwner reaped", null, Natives.getProcessOwner(pid));

    String java = System.getProperty("java.home") + "/bin/java";
    Child tomcat = new Child(java, "-cp", classes, "org.apache.catalina.startup.Bootstrap", "start");
    int tomcatPid = tomcat.pid;
    checkTrue("getSessionNameByCommandLine Tomcat",
        waitFor(() -> "Tomcat".equals(Natives.getSessionNameByCommandLine(tomcatPid))));
    reap(tomcat.process);
  }

  private static void checksAndLog() throws Exception {
    checkThrows("retransformClass without agent", RuntimeException.class, "must run with the profiler agent",
        () -> Natives.retransformClass("a/B", new byte[] {(byte) 0xCA, (byte) 0xFE}));

    checkThrows("validateStartupOptions null", RuntimeException.class, "parameter is null",
        () -> Natives.validateStartupOptions(null));
    long status = Callback.getStatus();
    long capabilities = Callback.getCapabilities();
    check("validateStartupOptions valid", "", Natives.validateStartupOptions("sampling,port=10001"));
    String error = Natives.validateStartupOptions("port=99999999");
    checkTrue("validateStartupOptions invalid gives an error: " + error, error != null && !error.isEmpty());
    check("validateStartupOptions leaves the status", status, Callback.getStatus());
    check("validateStartupOptions leaves the capabilities", capabilities, Callback.getCapabilities());

    check("validateMethodPattern valid", null, Natives.validateMethodPattern("a.B:c(int)"));
    check("validateMethodPattern invalid", "invalid pattern syntax, must be <class>:<method>(<params>)",
        Natives.validateMethodPattern("a.B.c"));
    check("validateMethodPattern null", "methodPattern is null", Natives.validateMethodPattern(null));

    Natives.messageToLogFile("hello from the front end");
    Callback.messageToLogFile("hello from the runtime");
    String logPath = Natives.getLogFilePath();
    String home = System.getenv("TESSARO_HOME");
    checkTrue("log file under TESSARO_HOME: " + logPath, home != null && logPath.startsWith(home));
    String log = new String(Files.readAllBytes(Paths.get(logPath)), StandardCharsets.UTF_8);
    checkTrue("messageToLogFile lands in the log", log.contains("hello from the front end\n"));
    checkTrue("Callback.messageToLogFile lands in the log", log.contains("hello from the runtime\n"));
    Callback.messageToStdout("kpx-stdout");
    Callback.messageToStderr("kpx-stderr");
  }

  private static void dispatch() throws Exception {
    checkThrows("dispatchLong x", RuntimeException.class, "unexpected dispatch key 'x'",
        () -> Callback.dispatchLong("x"));
    check("d_getPid", (long) ownPid(), Callback.dispatchLong("d_getPid"));
    check("_socket_timeout_ms", -1L, Callback.dispatchLong("_socket_timeout_ms"));
    check("_tele_sample_threshold_ms", -1L, Callback.dispatchLong("_tele_sample_threshold_ms"));
    check("_no_http", 0L, Callback.dispatchLong("_no_http"));
    check("_no_gc_pause_counter", 0L, Callback.dispatchLong("_no_gc_pause_counter"));
    checkTrue("d_getSystemCpuTimeNs", Callback.dispatchLong("d_getSystemCpuTimeNs") > 0);

    checkThrows("d_get_env null", RuntimeException.class, "expected: key",
        () -> Callback.dispatchNullable("d_get_env", null));
    checkThrows("d_get_env two", RuntimeException.class, "expected: key",
        () -> Callback.dispatchNullable("d_get_env", new String[] {"a", "b"}));
    checkThrows("d_get_env empty key", RuntimeException.class, "key must not be empty",
        () -> Callback.dispatchNullable("d_get_env", new String[] {""}));
    checkThrows("d_set_env one", RuntimeException.class, "expected: key value",
        () -> Callback.dispatchNullable("d_set_env", new String[] {"KPX_T"}));
    checkThrows("d_set_env empty key", RuntimeException.class, "key must not be empty",
        () -> Callback.dispatchNullable("d_set_env", new String[] {"", "v"}));
    checkThrows("dispatchNullable unknown", RuntimeException.class, "unexpected dispatch key 'nope'",
        () -> Callback.dispatchNullable("nope", null));
    check("d_get_env unset", "", Callback.dispatchNullable("d_get_env", new String[] {"KPX_T"}));
    check("d_set_env", null, Callback.dispatchNullable("d_set_env", new String[] {"KPX_T", "v"}));
    check("d_get_env set", "v", Callback.dispatchNullable("d_get_env", new String[] {"KPX_T"}));
    String log = new String(Files.readAllBytes(Paths.get(Natives.getLogFilePath())), StandardCharsets.UTF_8);
    checkTrue("x_setenv logged", log.contains("x_setenv: KPX_T=v\n"));

    check("d_get_platform", "linux-x86-64", Callback.dispatchNullable("d_get_platform", null));
    check("d_getHostName", Natives.getHostName(), Callback.dispatchNullable("d_getHostName", null));
    check("d_process_owner", System.getProperty("user.name"), Callback.dispatchNullable("d_process_owner", null));
    Object commandLine = Callback.dispatchNullable("d_command_line", null);
    checkTrue("d_command_line", commandLine instanceof String[]
        && Arrays.asList((String[]) commandLine).contains(NativesEndToEnd.class.getName()));
  }

  private static void reflectionAndClocks() throws Exception {
    Class<?> cls = NativesEndToEnd.class;
    NativesEndToEnd object = new NativesEndToEnd();
    checkThrows("getFieldId missing", NoSuchFieldError.class, null,
        () -> Callback.getFieldId(cls, "missing", "I", true));
    checkThrows("getMethodID missing", NoSuchMethodError.class, null,
        () -> Callback.getMethodID(cls, "missing", "()V", false));
    long staticInt = Callback.getFieldId(cls, "staticInt", "I", true);
    long instanceInt = Callback.getFieldId(cls, "instanceInt", "I", false);
    check("getFieldIntValue static", 42, Callback.getFieldIntValue(cls, null, staticInt));
    check("getFieldIntValue instance", 7, Callback.getFieldIntValue(cls, object, instanceInt));
    check("getFieldLongValue static", 1L << 40,
        Callback.getFieldLongValue(cls, null, Callback.getFieldId(cls, "staticLong", "J", true)));
    check("getFieldLongValue instance", -3L,
        Callback.getFieldLongValue(cls, object, Callback.getFieldId(cls, "instanceLong", "J", false)));
    long staticObject = Callback.getFieldId(cls, "staticObject", "Ljava/lang/Object;", true);
    long instanceObject = Callback.getFieldId(cls, "instanceObject", "Ljava/lang/Object;", false);
    check("getFieldObjectValue static", "static", Callback.getFieldObjectValue(cls, null, staticObject));
    Callback.setFieldObjectValue(cls, null, staticObject, "changed");
    check("setFieldObjectValue static", "changed", NativesEndToEnd.staticObject);
    Callback.setFieldObjectValue(cls, object, instanceObject, "mine");
    check("setFieldObjectValue instance", "mine", Callback.getFieldObjectValue(cls, object, instanceObject));

    long twice = Callback.getMethodID(cls, "twice", "(Ljava/lang/String;)Ljava/lang/String;", true);
    long describe = Callback.getMethodID(cls, "describe", "()Ljava/lang/String;", false);
    long prefixed = Callback.getMethodID(cls, "prefixed", "(Ljava/lang/Object;)Ljava/lang/String;", false);
    check("callObjectMethod1 static", "abab", Callback.callObjectMethod1(cls, null, twice, "ab"));
    check("callObjectMethod0 instance", "instance 7", Callback.callObjectMethod0(cls, object, describe));
    check("callObjectMethod1 instance", "p:x", Callback.callObjectMethod1(cls, object, prefixed, "x"));

    String assertion = "assertion failed in native code; see agent log for detail";
    checkThrows("getFieldIntValue without class", RuntimeException.class, assertion,
        () -> Callback.getFieldIntValue(null, null, staticInt));
    checkThrows("getFieldIntValue with id 0", RuntimeException.class, assertion,
        () -> Callback.getFieldIntValue(cls, object, 0));
    checkThrows("throwException", IllegalStateException.class, "",
        () -> Callback.throwException(IllegalStateException.class));
    checkThrows("throwException null", RuntimeException.class, assertion, () -> Callback.throwException(null));

    long uptime = Callback.getUptimeMs();
    checkTrue("getUptimeMs", uptime >= 0);
    Callback.correctUptimeMs(uptime + 60000);
    checkTrue("correctUptimeMs moves forward", Callback.getUptimeMs() >= uptime + 60000);
    long tracing = Callback.getTimeNsForTracing();
    checkTrue("getTimeNsForTracing", tracing > 0 && Callback.getTimeNsForTracing() >= tracing);
    long cpu = Callback.getProcessCpuTimeNs(false);
    long systemCpu = Callback.getProcessCpuTimeNs(true);
    checkTrue("getProcessCpuTimeNs " + cpu + " " + systemCpu, cpu > 0 && systemCpu >= 0 && systemCpu <= cpu + 1);
    long virtual = Callback.getProcessMemoryUsage();
    long resident = Callback.getProcessPhysicalMemoryUsage();
    checkTrue("memory usage " + virtual + " " + resident, resident > 0 && virtual >= resident);
    check("Callback.getProcessID", 0, Callback.getProcessID(1L));
    Callback.registerProcessExitListener(1L, 2);
    check("getExitedProcesses", null, Callback.getExitedProcesses());
  }

  private static void markers(String helper) throws Exception {
    Child agent = new Child(helper, "47701", "1", "acc-marker");
    check("helper ready", "ready", agent.out.readLine());
    int pid = agent.pid;
    check("fillMarked(1) lists the helper once", 1, countTriples(Natives.fillMarked(1), pid, 47701, 1));
    check("fillMarked(2) leaves it out", 0, countTriples(Natives.fillMarked(2), pid, 47701, 1));
    check("getSessionNameFromMarker", "acc-marker", Natives.getSessionNameFromMarker(pid));
    check("getFreePort(47701, 47701)", -1, Natives.getFreePort(47701, 47701));
    check("getFreePort(47700, 47702)", 47700, Natives.getFreePort(47700, 47702));
    check("getFreePort(47702, 47700)", -1, Natives.getFreePort(47702, 47700));
    int[] free = Callback.getFreePorts(47700, 47702);
    checkTrue("getFreePorts lacks 47701: " + Arrays.toString(free),
        Arrays.stream(free).noneMatch(p -> p == 47701) && free.length >= 1);
    reap(agent.process);
    check("getFreePort after the helper died", 47701, Natives.getFreePort(47701, 47701));
    check("fillMarked after the helper died", 0, countTriples(Natives.fillMarked(-1), pid, 47701, 1));

    Process ipcs = new ProcessBuilder("ipcs", "-m").start();
    String listing = readAll(ipcs.getInputStream());
    ipcs.waitFor();
    String row = null;
    for (String line : listing.split("\n")) {
      if (line.startsWith("0x42341490 ")) {
        row = line;
      }
    }
    checkTrue("ipcs -m shows the segment: " + listing, row != null);
    if (row != null) {
      String[] columns = row.trim().split("\\s+");
      check("segment perms", "666", columns[3]);
      check("segment bytes", "1075740", columns[4]);
    }
  }

  public static void main(String[] args) throws Exception {
    Natives.load(args[0]);
    fixedAnswersAndFacts();
    childProcesses(args[2]);
    checksAndLog();
    dispatch();
    reflectionAndClocks();
    markers(args[1]);
    for (String failure : ourFailures) {
      System.out.println("FAILED: " + failure);
    }
    System.out.println(ourFailures.isEmpty() ? "all checks passed" : ourFailures.size() + " checks failed");
    System.exit(ourFailures.isEmpty() ? 0 : 1);
  }
}
