import com.tessaro.runtime.Callback;
import demo.Hits;
import demo.Target;

/**
 * A probe in activity mode Auto counts only while CPU sampling runs. With
 * the argument "register" it registers p.A and makes it Auto itself;
 * otherwise the options have registered it in that mode.
 */
public class AutoDriver {
  static void work(String label) {
    int before = Hits.count;
    new Target().work();
    System.out.println(label + ": hits=" + (Hits.count - before) + " on=" + Callback.isProbeOn("p/A"));
  }

  public static void main(String[] args) throws Exception {
    if (args.length > 0 && args[0].equals("register")) {
      byte[] probe = ProbeDriver.classBytes("p.A");
      System.out.println("register: " + Callback.registerProbesByBytecode(new byte[][] {probe, null}, false, false));
      work("on");
      System.out.println("auto: " + Callback.setProbeActivityModes(new String[] {"p.A"}, new int[] {2}));
    }
    work("stopped");
    System.out.println("start: " + Callback.startCpuProfiling(4, null));
    work("sampling");
    Callback.stopCpuProfiling(false);
    work("stopped again");
  }
}
