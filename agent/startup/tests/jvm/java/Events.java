import java.lang.reflect.Method;

/**
 * Makes every event the agent enables at start-up happen at least once,
 * then captures a performance snapshot to the path given.
 */
public class Events {
  static class Loaded {
    static int value = 42;
  }

  static int work(int n) {
    int sum = 0;
    for (int i = 0; i < n; i++) {
      sum += (i * 31) ^ (sum >>> 3);
    }
    return sum;
  }

  public static void main(String[] args) throws Exception {
    Thread thread = new Thread(new Runnable() {
      public void run() {
        System.out.println("thread ran");
      }
    }, "events-worker");
    thread.start();
    thread.join();

    System.out.println("loaded " + Loaded.value);

    try {
      throw new IllegalStateException("thrown on purpose");
    } catch (IllegalStateException e) {
      System.out.println("caught " + e.getMessage());
    }

    long total = 0;
    for (int round = 0; round < 20000; round++) {
      total += work(1000);
    }
    System.out.println("worked " + (total != 0));

    Method capture = Class.forName("com.tessaro.runtime.Callback").getMethod("captureSnapshot", String.class,
        int.class, long.class);
    System.out.println("captured: " + capture.invoke(null, args[0], 0, 0L));
  }
}
