import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.lang.ref.WeakReference;
import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.LongStream;

/**
 * Plugins, each loaded by its own class loader, run their task once in a
 * thread of their own that then ends and once in the main thread; the
 * loaders are dropped until the collector has unloaded their classes
 * (lambdas included). "Plugins <plugins> <seconds>" prints "unloaded <n>"
 * and ends the given seconds after main began.
 */
public class Plugins {
  /** Loaded anew by each plugin loader. */
  public static class Task implements Runnable {
    static volatile long sink;

    static long step(long x) {
      return x * 6364136223846793005L + 1442695040888963407L;
    }

    @Override
    public void run() {
      long end = ManagementFactory.getThreadMXBean().getCurrentThreadCpuTime() + 100000000L;
      long x = 17;
      while (ManagementFactory.getThreadMXBean().getCurrentThreadCpuTime() < end) {
        x += LongStream.range(0, 100000).map(Task::step).filter(v -> (v & 1) == 0).sum();
      }
      sink = x;
    }
  }

  /** Defines Task itself instead of asking its parent. */
  static class PluginLoader extends ClassLoader {
    PluginLoader() {
      super(Plugins.class.getClassLoader());
    }

    @Override
    protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
      if (!name.equals(Task.class.getName())) {
        return super.loadClass(name, resolve);
      }
      synchronized (getClassLoadingLock(name)) {
        Class<?> loaded = findLoadedClass(name);
        if (loaded == null) {
          byte[] bytes = read(name.replace('.', '/') + ".class");
          loaded = defineClass(name, bytes, 0, bytes.length);
        }
        return loaded;
      }
    }

    private static byte[] read(String resource) throws ClassNotFoundException {
      try (InputStream in = Plugins.class.getClassLoader().getResourceAsStream(resource)) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        byte[] buffer = new byte[4096];
        for (int n; (n = in.read(buffer)) > 0; ) {
          out.write(buffer, 0, n);
        }
        return out.toByteArray();
      } catch (Exception e) {
        throw new ClassNotFoundException(resource, e);
      }
    }
  }

  public static void main(String[] args) throws Exception {
    long end = System.nanoTime() + Long.parseLong(args[1]) * 1000000000L;
    int plugins = Integer.parseInt(args[0]);
    List<WeakReference<ClassLoader>> loaders = new ArrayList<>();
    for (int i = 0; i < plugins; i++) {
      ClassLoader loader = new PluginLoader();
      Runnable task = (Runnable) loader.loadClass(Task.class.getName()).getDeclaredConstructor().newInstance();
      Thread thread = new Thread(task, "plugin-" + i);
      thread.start();
      thread.join();
      task.run();
      loaders.add(new WeakReference<>(loader));
    }
    int unloaded = 0;
    for (int attempt = 0; attempt < 100 && unloaded < plugins; attempt++) {
      System.gc();
      Thread.sleep(50);
      unloaded = 0;
      for (WeakReference<ClassLoader> loader : loaders) {
        unloaded += loader.get() == null ? 1 : 0;
      }
    }
    System.out.println("unloaded " + unloaded);
    System.out.flush();
    while (System.nanoTime() < end) {
      Thread.sleep(100);
    }
  }
}
