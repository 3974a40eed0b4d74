import com.tessaro.runtime.Callback;
import demo.Hits;
import demo.Target;
import java.io.ByteArrayOutputStream;
import java.io.FileOutputStream;
import java.io.InputStream;
import java.util.Arrays;

/** Registers, switches and unregisters a probe at run time through the runtime natives. */
public class ProbeDriver {
  static byte[] classBytes(String name) throws Exception {
    InputStream in = ProbeDriver.class.getClassLoader().getResourceAsStream(name.replace('.', '/') + ".class");
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    byte[] buffer = new byte[4096];
    for (int n; (n = in.read(buffer)) > 0; ) out.write(buffer, 0, n);
    return out.toByteArray();
  }

  // q/A becomes p/A: same length, so the class file stays valid.
  static byte[] renamed(byte[] bytes) {
    for (int i = 0; i + 2 < bytes.length; i++) {
      if (bytes[i] == 'q' && bytes[i + 1] == '/' && bytes[i + 2] == 'A') bytes[i] = 'p';
    }
    return bytes;
  }

  interface Call {
    Object run() throws Exception;
  }

  static void show(String label, Call call) {
    try {
      Object result = call.run();
      if (result instanceof Object[]) result = Arrays.toString((Object[]) result);
      System.out.println(label + ": " + result);
    } catch (Exception e) {
      System.out.println(label + ": " + e.getClass().getName() + ": " + e.getMessage());
    }
  }

  static void work(String label) {
    new Target().work();
    System.out.println(label + ": hits=" + Hits.count);
  }

  public static void main(String[] args) throws Exception {
    work("before");
    final byte[] probe = classBytes("p.A");
    final byte[] overloaded = renamed(classBytes("q.A"));
    final byte[] plain = classBytes("demo.Plain");
    show("overloads", () -> Callback.registerProbesByBytecode(new byte[][] {overloaded, null}, false, true));
    show("plain", () -> Callback.registerProbesByBytecode(new byte[][] {plain, null}, false, true));
    show("register", () -> Callback.registerProbesByBytecode(new byte[][] {probe, null}, false, false));
    work("registered");
    show("again", () -> Callback.registerProbesByBytecode(new byte[][] {probe, null}, false, false));
    show("isProbeOn", () -> Callback.isProbeOn("p/A"));
    show("on", () -> Callback.getProbes(1));
    show("mode 0", () -> Callback.setProbeActivityModes(new String[] {"p.A"}, new int[] {0}));
    work("off");
    show("isProbeOn", () -> Callback.isProbeOn("p.A"));
    show("off", () -> Callback.getProbes(0));
    show("mode 0 again", () -> Callback.setProbeActivityModes(new String[] {"p.A", "x.Unknown"}, new int[] {0, 1}));
    show("mode 1", () -> Callback.setProbeActivityModes(new String[] {"p.A"}, new int[] {1}));
    work("on");
    show("mode -1", () -> Callback.getProbes(-1));
    show("mode 3", () -> Callback.setProbeActivityModes(new String[] {"p.A"}, new int[] {3}));
    show("unequal", () -> Callback.setProbeActivityModes(new String[] {"a", "b"}, new int[] {1}));
    show("still on", () -> Callback.getProbes(1));
    show("unregister", () -> {
      Callback.unregisterProbes(new String[] {"p.A"});
      return "done";
    });
    work("unregistered");
    show("empty names", () -> Callback.registerProbesByName(new String[0]));
    show("template null", () -> Callback.patchTemplateClass(null));
    show("template", () -> {
      byte[] bytes = Callback.patchTemplateClass(new String[] {
          "MethodListenerProbe", "MethodListenerProbe_3",
          "$$METHOD_PATTERN$$", "demo.Target:work()",
          "$$INSTANCE_OF$$", "",
          "$$ON_ENTER_VOID_NO_PARAMS$$", "onEnter"});
      FileOutputStream out = new FileOutputStream(args[0]);
      out.write(bytes);
      out.close();
      return Callback.registerProbesByBytecode(new byte[][] {bytes, null}, true, false);
    });
    work("trigger");
    show("empty template", () -> {
      // The trailing odd element is ignored.
      byte[] bytes = Callback.patchTemplateClass(new String[] {"MethodListenerProbe"});
      FileOutputStream out = new FileOutputStream(args[1]);
      out.write(bytes);
      out.close();
      return bytes.length > 0;
    });
  }
}
