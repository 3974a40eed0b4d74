import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * A directory service: a pool of workers loads 100,000 entries keyed by
 * their names, then the service ends in the way its first argument names,
 * after the milliseconds of the second (or, with "line", once a line comes
 * on standard input): "return" from main, "exit" (System.exit(3) in a
 * worker), "throw" (an exception escapes main), "term" (SIGTERM to itself)
 * or "hook" (main returns, and a shutdown hook flushes the directory for
 * the milliseconds of the third argument, else 2.5 s).
 */
public class Directory {
  static final int ENTRIES = 100000;
  static final Map<String, Entry> ourEntries = new ConcurrentHashMap<String, Entry>();

  static final class Entry {
    final String name;
    final String owner;

    Entry(int id) {
      this.name = "entry-" + id;
      this.owner = "owner-" + (id % 977);
    }
  }

  public static void main(String[] args) throws Exception {
    String way = args[0];
    ExecutorService pool = Executors.newFixedThreadPool(4);
    for (int p = 0; p < 4; p++) {
      final int from = p * (ENTRIES / 4);
      pool.submit(() -> IntStream.range(from, from + ENTRIES / 4).mapToObj(Entry::new)
          .forEach(entry -> ourEntries.put(entry.name, entry)));
    }
    pool.shutdown();
    pool.awaitTermination(1, TimeUnit.MINUTES);
    List<String> owners = ourEntries.values().stream().map(e -> e.owner).distinct().collect(Collectors.toList());
    System.out.println("loaded " + ourEntries.size() + " owners " + owners.size());
    if (args[1].equals("line")) {
      new BufferedReader(new InputStreamReader(System.in)).readLine();
    } else {
      Thread.sleep(Long.parseLong(args[1]));
    }
    end(way, args.length > 2 ? Long.parseLong(args[2]) : 2500);
  }

  static void end(String way, long hookMs) throws Exception {
    switch (way) {
      case "exit":
        ExecutorService worker = Executors.newSingleThreadExecutor();
        worker.submit(() -> System.exit(3));
        worker.awaitTermination(1, TimeUnit.MINUTES);
        break;
      case "throw":
        try {
          throw new IllegalStateException("directory closed");
        } catch (IllegalStateException e) {
          throw new RuntimeException("ending", e);
        }
      case "term":
        long pid = ProcessHandle.current().pid();
        new ProcessBuilder("kill", "-TERM", Long.toString(pid)).inheritIO().start().waitFor();
        Thread.sleep(60000);
        break;
      case "hook":
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
          try {
            Thread.sleep(hookMs);
          } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
          }
        }, "directory-flush"));
        break;
      default:
        break;
    }
  }
}
