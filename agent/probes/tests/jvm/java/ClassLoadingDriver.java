import com.tessaro.runtime.Callback;
import java.io.File;
import java.lang.ref.WeakReference;
import java.net.URL;
import java.net.URLClassLoader;

/**
 * Loads demo.Loaded through a throw-away loader, lets the loader be
 * collected, stores telemetry points the way the runtime's telemetry does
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
    WeakReference<ClassLoader> loader = load(classes);
    for (int i = 0; i < 100 && loader.get() != null; i++) {
      System.gc();
      Thread.sleep(20);
    }
    System.out.println("loader collected: " + (loader.get() == null));
    for (int i = 0; i < 5; i++) {
      System.gc();
      Thread.sleep(50);
      Callback.storeTelemetryRecord(new int[0], new int[12], new int[0], new int[0]);
    }
    Callback.writeTables(socket, 0x8001, new int[20]);
    System.out.println("transferred");
  }
}
