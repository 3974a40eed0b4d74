package hook;

import java.io.BufferedReader;
import java.io.InputStreamReader;

/**
 * Waits for the agent to attach, then asks it (twice) to retransform the
 * classes loaded before, and runs a method of a class loaded before.
 */
public class Late {
  static int work(int n) {
    int s = 0;
    for (int i = 0; i < n; i++) {
      s += i;
    }
    return s;
  }

  public static void main(String[] args) throws Exception {
    System.out.println("ready " + work(3));
    System.out.flush();
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
    in.readLine();
    Class<?> callback = Class.forName("com.tessaro.runtime.Callback");
    callback.getMethod("retransformClassesLoadedBeforeAgentAttached").invoke(null);
    System.out.println("second");
    System.out.flush();
    callback.getMethod("retransformClassesLoadedBeforeAgentAttached").invoke(null);
    System.out.println("done " + work(4));
  }
}
