import com.tessaro.runtime.Callback;

/** Registers a probe restricted to instances of demo.Base while its candidates are loaded; then bad class bytes. */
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
  }
}
