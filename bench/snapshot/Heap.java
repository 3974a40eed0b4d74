import java.lang.management.ManagementFactory;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.List;

/**
 * Holds a heap of about 3 million objects of a few classes, then times
 * instance counting (Callback.writeTables of the instance_count table to
 * the socket descriptor given) and `jcmd <pid> GC.class_histogram` and
 * `jcmd <pid> VM.version` on the same heap, each `rounds` times, printing
 * "count_ms=", "histogram_ms=" and "jcmd_ms=" lines.
 */
public class Heap {
  static final class Node {
    Node next;
    int value;
  }

  static final class Pair {
    Object left;
    Object right;
  }

  static List<Object> keep = new ArrayList<Object>();

  static long run(String... command) throws Exception {
    long start = System.nanoTime();
    Process p = new ProcessBuilder(command).redirectErrorStream(true)
        .redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
    p.waitFor();
    return (System.nanoTime() - start) / 1000000L;
  }

  public static void main(String[] args) throws Exception {
    int socket = Integer.parseInt(args[0]);
    String jcmd = args[1];
    int rounds = Integer.parseInt(args[2]);
    for (int i = 0; i < 1000000; i++) {
      Node n = new Node();
      n.value = i;
      Pair p = new Pair();
      p.left = n;
      p.right = "s" + (i & 1023);
      keep.add(p);
    }
    String pid = ManagementFactory.getRuntimeMXBean().getName().split("@")[0];
    Method writeTables = Class.forName("com.tessaro.runtime.Callback").getMethod("writeTables", int.class,
        int.class, int[].class);
    for (int r = 0; r < rounds; r++) {
      long start = System.nanoTime();
      writeTables.invoke(null, socket, 1 << 6, new int[20]);
      System.out.println("count_ms=" + (System.nanoTime() - start) / 1000000L);
      System.out.println("histogram_ms=" + run(jcmd, pid, "GC.class_histogram"));
      System.out.println("jcmd_ms=" + run(jcmd, pid, "VM.version"));
    }
    System.out.println("objects=" + keep.size());
  }
}
