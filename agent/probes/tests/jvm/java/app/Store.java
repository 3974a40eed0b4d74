package app;

import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.stream.IntStream;

/**
 * A small key-value store that eight pool threads fill through lambdas:
 * key "k<i>" gets i % 50 bytes. The first argument is the number of puts;
 * a second argument "wait" prints "ready" and waits for a line first.
 */
public class Store {
  private final ConcurrentHashMap<String, byte[]> map = new ConcurrentHashMap<String, byte[]>();

  public void put(String key, byte[] value) {
    map.put(key, value);
  }

  public byte[] get(String key) {
    return map.get(key);
  }

  public static void main(String[] args) throws Exception {
    final int puts = Integer.parseInt(args[0]);
    if (args.length > 1 && args[1].equals("wait")) {
      System.out.println("ready");
      new java.io.BufferedReader(new java.io.InputStreamReader(System.in)).readLine();
    }
    final Store store = new Store();
    ExecutorService pool = Executors.newFixedThreadPool(8);
    for (int t = 0; t < 8; t++) {
      final int first = t;
      pool.submit(() -> IntStream.iterate(first, i -> i + 8).limit((puts - first + 7) / 8)
          .forEach(i -> store.put("k" + i, new byte[i % 50])));
    }
    pool.shutdown();
    if (!pool.awaitTermination(1, TimeUnit.MINUTES)) throw new IllegalStateException("pool did not end");
    long bytes = IntStream.range(0, puts).mapToObj(i -> store.get("k" + i)).mapToLong(v -> v.length).sum();
    System.out.println("stored " + store.map.size() + " keys, " + bytes + " bytes");
  }
}
