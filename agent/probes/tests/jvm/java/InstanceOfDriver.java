import com.tessaro.runtime.Callback;

/**
 * Registers a probe restricted to instances of demo.Base while its
 * candidates are loaded, then bad class bytes, then a probe by name from
 * the directory of the first argument.
 */
public class InstanceOfDriver {
  public static void main(String[] args) throws Exception {
    new demo.Derived().work();
    new demo.Other().work();
    new demo.Solo().work();
    byte[] probe = ProbeDriver.classBytes("p.W");
    System.out.println("register: " + Callback.registerProbesByBytecode(new byte[][] {probe, null}, false, false));
    try {
      Callback.registerProbesByBytecode(new byte[][] {{1, 2, 3}, null}, false, false);
      System.out.println("malformed: accepted");
    } catch (RuntimeException e) {
      System.out.println("malformed: " + e.getMessage());
    }
    System.out.println("probes: " + java.util.Arrays.toString(Callback.getProbes(1)));
    Callback.addProbePath(args[0]);
    System.out.println("by name: " + Callback.registerProbesByName(new String[] {"p.A"}));
    System.out.println("by name again: " + Callback.registerProbesByName(new String[] {"p.A"}));
    System.out.println("probes: " + java.util.Arrays.toString(Callback.getProbes(1)));
  }
}
