import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.Function;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

// A service's cache that is still full when the program ends, by returning
// from main or through System.exit: a pool builds its shards from streams.
// With "wait" it says "ready" and waits for a line first (to be attached
// to). A full collection marks the end in the JVM's safepoint log.
public class LiveAtExit {
  static final class Entry {
    final int key;
    final String label;

    Entry(int key) {
      this.key = key;
      this.label = "entry-" + key;
    }
  }

  public static void main(String[] args) throws Exception {
    final int perShard = Integer.parseInt(args[0]);
    ExecutorService pool = Executors.newFixedThreadPool(4);
    List<Future<Map<Integer, Entry>>> shards = new ArrayList<>();
    for (int s = 0; s < 4; s++) {
      final int base = s * perShard;
      shards.add(pool.submit(() -> IntStream.range(base, base + perShard)
                                        .mapToObj(Entry::new)
                                        .collect(Collectors.toMap(e -> e.key, Function.identity()))));
    }
    long live = 0;
    List<Map<Integer, Entry>> cache = new ArrayList<>();
    for (Future<Map<Integer, Entry>> shard : shards) {
      cache.add(shard.get());
      live += cache.get(cache.size() - 1).size();
    }
    pool.shutdown();
    if (args.length > 2 && args[2].equals("wait")) {
      System.out.println("ready");
      System.out.flush();
      new BufferedReader(new InputStreamReader(System.in)).readLine();
    }
    System.gc();
    System.out.println("cached " + live);
    if (args[1].equals("exit")) {
      System.exit(0);
    }
  }
}
