import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.net.URL;
import java.net.URLClassLoader;

/**
 * Runs until a line other than "load" arrives on standard input: a JVM to
 * attach to. On "load" it loads its own class anew through a throwaway
 * loader, as a plugin host does, and prints "loaded".
 */
public class Waiter {
  public static void main(String[] args) throws Exception {
    System.out.println("ready");
    System.out.flush();
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
    for (String line = in.readLine(); "load".equals(line); line = in.readLine()) {
      URL classes = new File(System.getProperty("java.class.path")).toURI().toURL();
      Class.forName(Waiter.class.getName(), false, new URLClassLoader(new URL[] {classes}, null));
      System.out.println("loaded");
      System.out.flush();
    }
    System.out.println("done");
  }
}
