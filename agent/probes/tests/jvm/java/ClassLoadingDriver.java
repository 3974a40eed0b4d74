import com.tessaro.runtime.Callback;
import java.io.File;
import java.lang.management.ClassLoadingMXBean;
import java.lang.management.ManagementFactory;
import java.lang.ref.WeakReference;
import java.net.URL;
import java.net.URLClassLoader;

/**
 * Loads demo.Loaded through a throw-away loader, lets the loader be
 * collected, stores a telemetry point the way the runtime's telemetry does
 * and transfers the string and event tables to the socket of the first
 * argument.
 */
public class ClassLoadingDriver {
  static WeakReference<ClassLoader> load(URL classes) throws Exception {
    URLClassLoader loader = new URLClassLoader(new URL[] {classes}, null);
    Object instance = loader.loadClass("demo.Loaded").newInstance();
    System.out.println(instance);
    return new WeakReference<ClassLoader>(loader);
  }

  public static void main(String[] args) throws Exception {
    int socket = Integer.parseInt(args[0]);
    URL classes = new File(args[1]).toURI().toURL();
    ClassLoadingMXBean loading = ManagementFactory.getClassLoadingMXBean();
    long unloadedBefore = loading.getUnloadedClassCount();
    WeakReference<ClassLoader> loader = load(classes);
    long deadline = System.currentTimeMillis() + 20000;
    while ((loader.get() != null || loading.getUnloadedClassCount() == unloadedBefore)
        && System.currentTimeMillis() < deadline) {
      System.gc();
      Thread.sleep(20);
    }
    System.out.println("loader collected: " + (loader.get() == null));
    // Preparing another class tags it, which makes the VM post the pending
    // frees of tagged classes first.
    Class.forName("demo.Other");
    Callback.storeTelemetryRecord(new int[0], new int[12], new int[0], new int[0]);
    Callback.writeTables(socket, 0x8001, new int[20]);
    System.out.println("transferred");
  }
}
