import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.List;

/**
 * Waits for lines on standard input. "fill P" first fills the heap to P % of
 * its maximum and holds it; so does the line "fill P", which answers
 * "filled P"; the line "recross" drops half of it, collects, and fills it
 * again; the line "end" or the end of input ends the program. Any uncaught
 * exception that reaches the program is printed on standard output.
 */
public class Holder {
  static final int CHUNK = 64 * 1024;
  static final List<byte[]> ourHeld = new ArrayList<byte[]>();

  public static void main(String[] args) throws Exception {
    Thread.setDefaultUncaughtExceptionHandler(new Thread.UncaughtExceptionHandler() {
      @Override
      public void uncaughtException(Thread t, Throwable e) {
        System.out.println("uncaught in " + t.getName() + ": " + e);
      }
    });
    long target = 0;
    if (args.length == 2 && args[0].equals("fill")) {
      target = Runtime.getRuntime().maxMemory() / 100 * Integer.parseInt(args[1]);
      fill(target);
      System.out.println("filled");
    } else {
      System.out.println("waiting");
    }
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
    for (String line; (line = in.readLine()) != null && !line.equals("end");) {
      if (line.startsWith("fill ")) {
        target = Runtime.getRuntime().maxMemory() / 100 * Integer.parseInt(line.substring(5));
        fill(target);
        System.out.println(line.replace("fill", "filled"));
      }
      if (line.equals("recross")) {
        int keep = ourHeld.size() / 2;
        while (ourHeld.size() > keep) ourHeld.remove(ourHeld.size() - 1);
        System.gc();
        fill(target);
        System.out.println("recrossed");
      }
    }
    System.out.println("done");
  }

  static void fill(long target) {
    while ((long) ourHeld.size() * CHUNK < target) ourHeld.add(new byte[CHUNK]);
    System.gc();
  }
}
