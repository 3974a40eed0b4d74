import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Supplier;
import java.util.stream.Collectors;

import host.Marker;

/**
 * A host that runs two plugins, each in a class loader of its own over the
 * same plugin directory, so that each loader defines its own
 * plugin.common.Codec and makes arrays of it; the host itself keeps arrays
 * of its own class, of primitives and of JDK classes. Prints "ready" and
 * what the plugins answered, then serves commands on standard input:
 * "snapshot <path>" captures a memory snapshot and prints its result;
 * "end" ends it.
 */
public class PluginArrays {
  static final List<Object> KEPT = new ArrayList<Object>();

  @SuppressWarnings("unchecked")
  static Supplier<String> load(URL directory, String name) throws Exception {
    // No parent: a plugin sees the JDK's classes and its own, none of the host's.
    URLClassLoader loader = new URLClassLoader(new URL[] {directory}, null);
    KEPT.add(loader);
    Supplier<String> plugin = (Supplier<String>) loader.loadClass(name).getDeclaredConstructor().newInstance();
    KEPT.add(plugin);
    return plugin;
  }

  public static void main(String[] args) throws Exception {
    URL directory = PluginArrays.class.getProtectionDomain().getCodeSource().getLocation();
    List<Supplier<String>> plugins = new ArrayList<Supplier<String>>();
    try {
      plugins.add(load(directory, "plugin.alpha.AlphaPlugin"));
      plugins.add(load(directory, "plugin.beta.BetaPlugin"));
    } catch (ReflectiveOperationException e) {
      throw new IllegalStateException("plugins not loaded", e);
    }
    Marker[] markers = new Marker[16];
    for (int i = 0; i < markers.length; i++) markers[i] = new Marker(i * 64);
    KEPT.add(markers);
    KEPT.add(new Marker[][] {markers, new Marker[0]});
    KEPT.add(new int[3][5]);
    KEPT.add(new String[][] {{"alpha"}, {"beta"}});
    String answers = plugins.stream().map(Supplier::get).collect(Collectors.joining(" "));

    System.out.println("ready " + answers);
    System.out.flush();
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
    for (String line; (line = in.readLine()) != null && !line.equals("end");) {
      if (line.startsWith("snapshot ")) System.out.println(HeapShapes.capture(line.substring(9)));
      System.out.flush();
    }
    System.out.println("kept " + KEPT.size());
  }
}
