import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * Defines one class through 10,000 fresh class loaders and calls it; prints
 * the resident memory after 1,000 and after 10,000 loaders (kB).
 */
public class Loaders {
  public static class Target {
    public static int run(int x) {
      int s = 0;
      for (int i = 0; i < x; i++) {
        s += i * 3;
      }
      return s;
    }
  }

  static final class OneShot extends ClassLoader {
    OneShot() {
      super(null);
    }

    Class<?> define(byte[] bytes) {
      return defineClass("Loaders$Target", bytes, 0, bytes.length);
    }
  }

  static long rssKb() throws Exception {
    for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
      if (line.startsWith("VmRSS:")) {
        return Long.parseLong(line.replaceAll("[^0-9]", ""));
      }
    }
    return -1;
  }

  public static void main(String[] args) throws Exception {
    InputStream in = Loaders.class.getResourceAsStream("Loaders$Target.class");
    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    byte[] buffer = new byte[4096];
    for (int n; (n = in.read(buffer)) > 0;) {
      bytes.write(buffer, 0, n);
    }
    byte[] code = bytes.toByteArray();
    long sum = 0;
    long at1000 = 0;
    for (int i = 1; i <= 10000; i++) {
      Class<?> c = new OneShot().define(code);
      sum += (Integer) c.getMethod("run", int.class).invoke(null, 10);
      if (i % 1000 == 0) {
        System.gc();
      }
      if (i == 1000) {
        at1000 = rssKb();
      }
    }
    System.gc();
    System.out.println(at1000 + " " + rssKb() + " " + sum);
  }
}
