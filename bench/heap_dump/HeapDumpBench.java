import java.io.BufferedReader;
import java.io.FileReader;
import java.io.FileWriter;
import java.io.File;
import java.lang.management.ManagementFactory;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.List;

/**
 * Holds about 3 million live objects (instances, object arrays, primitive
 * arrays, strings), then times a memory snapshot to args[0] (VmHWM reset
 * through /proc/self/clear_refs before it), a second one on the same heap,
 * and `jcmd <pid> GC.heap_dump`
 * to args[1] on the same heap, and `jcmd <pid> VM.version` for the tool's
 * own start. Prints key=value lines.
 */
public class HeapDumpBench {
  static final class Node {
    Node next;
    int value;
    long stamp;
  }

  static final class Pair {
    Object left;
    Object right;
  }

  static List<Object> keep = new ArrayList<Object>();

  static long hwmKb() throws Exception {
    BufferedReader in = new BufferedReader(new FileReader("/proc/self/status"));
    try {
      for (String line; (line = in.readLine()) != null;) {
        if (line.startsWith("VmHWM:")) {
          return Long.parseLong(line.substring(6).trim().split("\\s+")[0]);
        }
      }
    } finally {
      in.close();
    }
    return -1;
  }

  static long run(String... command) throws Exception {
    long start = System.nanoTime();
    Process p = new ProcessBuilder(command).redirectErrorStream(true)
        .redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
    p.waitFor();
    return (System.nanoTime() - start) / 1000000L;
  }

  public static void main(String[] args) throws Exception {
    String snapshot = args[0];
    String hprof = args[1];
    String jcmd = args[2];
    Node previous = null;
    for (int i = 0; i < 1000000; i++) {
      Node n = new Node();
      n.value = i;
      n.next = previous;
      previous = i % 1000 == 999 ? null : n;
      if (i % 1000 == 0) keep.add(n);
      if (i % 1000 == 999) keep.add(n);
    }
    for (int i = 0; i < 500000; i++) {
      Pair p = new Pair();
      p.left = "s" + i;
      p.right = new int[i % 8];
      keep.add(p);
    }
    for (int i = 0; i < 250000; i++) {
      Object[] a = new Object[4];
      a[0] = Integer.valueOf(i);
      keep.add(a);
    }
    System.gc();
    String pid = ManagementFactory.getRuntimeMXBean().getName().split("@")[0];
    Method capture = Class.forName("com.tessaro.runtime.Callback").getMethod("captureSnapshot", String.class,
        int.class, long.class);

    FileWriter clear = new FileWriter("/proc/self/clear_refs");
    clear.write("5");
    clear.close();
    long before = hwmKb();
    long start = System.nanoTime();
    Object result = capture.invoke(null, snapshot, 0, 1L);
    long snapshotMs = (System.nanoTime() - start) / 1000000L;
    long after = hwmKb();
    System.out.println("snapshot_result=" + result);
    System.out.println("snapshot_ms=" + snapshotMs);
    System.out.println("snapshot_bytes=" + new File(snapshot).length());
    System.out.println("hwm_before_kb=" + before);
    System.out.println("hwm_after_kb=" + after);

    // Again on the same heap: the JVM's tag table already holds every object.
    clear = new FileWriter("/proc/self/clear_refs");
    clear.write("5");
    clear.close();
    before = hwmKb();
    start = System.nanoTime();
    capture.invoke(null, snapshot + ".2", 0, 1L);
    System.out.println("second_snapshot_ms=" + (System.nanoTime() - start) / 1000000L);
    System.out.println("second_hwm_growth_kb=" + (hwmKb() - before));

    long dumpMs = run(jcmd, pid, "GC.heap_dump", hprof);
    long jcmdMs = run(jcmd, pid, "VM.version");
    System.out.println("heap_dump_ms=" + dumpMs);
    System.out.println("jcmd_ms=" + jcmdMs);
    System.out.println("heap_dump_bytes=" + new File(hprof).length());
    System.out.println("kept=" + keep.size() + " " + (previous == null ? 0 : 1));
  }
}
