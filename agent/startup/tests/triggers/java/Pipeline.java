import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.stream.IntStream;

/**
 * Counts the words of generated lines on a pool of daemon threads, keeps
 * the counts, and prints how many words the parts reported and how many the
 * kept counts add up to. The pool's threads are still alive at the end.
 */
public class Pipeline {
  static final Map<String, Long> ourCounts = new ConcurrentHashMap<String, Long>();

  public static void main(String[] args) throws Exception {
    ExecutorService pool = Executors.newFixedThreadPool(4, r -> {
      Thread t = new Thread(r, "pipeline-worker");
      t.setDaemon(true);
      return t;
    });
    List<Future<Long>> parts = new ArrayList<Future<Long>>();
    for (int p = 0; p < 8; p++) {
      final int part = p;
      parts.add(pool.submit(() -> IntStream.range(0, 20000)
          .mapToObj(i -> "w" + ((i * 31 + part) % 997))
          .filter(word -> {
            ourCounts.merge(word, 1L, Long::sum);
            return true;
          })
          .count()));
    }
    long words = 0;
    for (Future<Long> f : parts) words += f.get();
    long kept = ourCounts.values().stream().mapToLong(Long::longValue).sum();
    System.out.println("words " + words + " kept " + kept);
  }
}
