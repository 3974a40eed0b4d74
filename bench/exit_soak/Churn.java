import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The program of the exit soak: 4 threads allocate short-lived objects of a
 * few shapes (arrays, strings, maps, lists) for a fixed number of rounds.
 *   Churn join  main waits for the workers, then returns from main
 *   Churn exit  main calls System.exit while the workers still allocate
 * Prints "done" just before the end.
 */
public class Churn {
  static volatile long sink;

  static long round(int seed, int i) {
    List<Object> list = new ArrayList<>();
    Map<String, int[]> map = new HashMap<>();
    for (int k = 0; k < 64; k++) {
      String key = "k" + seed + ":" + i + ":" + k;
      int[] value = new int[8 + (k & 31)];
      value[0] = k;
      map.put(key, value);
      list.add(new byte[64 + k]);
      list.add(key.toCharArray());
    }
    return map.size() + list.size();
  }

  public static void main(String[] args) throws Exception {
    final boolean exitEarly = args.length > 0 && args[0].equals("exit");
    final int rounds = exitEarly ? Integer.MAX_VALUE : 800;
    Thread[] workers = new Thread[4];
    for (int t = 0; t < workers.length; t++) {
      final int seed = t;
      workers[t] = new Thread(() -> {
        long total = 0;
        for (int i = 0; i < rounds; i++) {
          total += round(seed, i);
        }
        sink += total;
      }, "churn-" + t);
      workers[t].setDaemon(exitEarly);
      workers[t].start();
    }
    if (exitEarly) {
      Thread.sleep(300);
      System.out.println("done");
      System.exit(0);
    }
    for (Thread worker : workers) {
      worker.join();
    }
    System.out.println("done");
  }
}
