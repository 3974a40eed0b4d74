import java.io.BufferedReader;
import java.io.File;
import java.io.FileWriter;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintWriter;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

// A small batch service: a pool of workers books jobs into a ledger under
// one lock, refuses some with an exception that is caught and rethrown, and
// spools a summary through a file. Arguments: the exit status to end with
// from a worker thread (0: return from main), then "wait" to read a line of
// standard input first (an agent attaches meanwhile).
public class Jobs {
  static final Object LEDGER = new Object();
  static long booked;

  static int book(int job) {
    if (job % 97 == 0) throw new IllegalArgumentException("job " + job + " refused");
    synchronized (LEDGER) {
      booked += job;
    }
    return job % 10;
  }

  static int bookOrExplain(int job) {
    try {
      return book(job);
    } catch (IllegalArgumentException e) {
      throw new IllegalStateException("booking failed", e);
    }
  }

  public static void main(String[] args) throws Exception {
    int status = args.length > 0 ? Integer.parseInt(args[0]) : 0;
    if (args.length > 1 && args[1].equals("wait")) {
      System.out.println("ready");
      System.out.flush();
      new BufferedReader(new InputStreamReader(System.in)).readLine();
    }
    System.out.println("threads seen: " + (ManagementFactory.getThreadMXBean().getThreadCount() > 1));
    ExecutorService pool = Executors.newFixedThreadPool(4);
    Map<Integer, Integer> buckets = new ConcurrentHashMap<>();
    List<Future<Integer>> refusals = new ArrayList<>();
    for (int w = 0; w < 8; w++) {
      final int first = w * 1000;
      refusals.add(pool.submit(() -> {
        int refused = 0;
        for (int job = first; job < first + 1000; job++) {
          try {
            buckets.merge(bookOrExplain(job), 1, Integer::sum);
          } catch (IllegalStateException e) {
            refused++;
          }
        }
        return refused;
      }));
    }
    int refused = 0;
    for (Future<Integer> f : refusals) refused += f.get();
    pool.shutdown();
    String summary = "booked=" + booked + " refused=" + refused + " buckets=" + new TreeMap<>(buckets);
    File spool = File.createTempFile("jobs", ".txt");
    try (PrintWriter out = new PrintWriter(new FileWriter(spool))) {
      out.println(summary);
    }
    System.out.println(new String(Files.readAllBytes(spool.toPath()), "UTF-8").trim());
    System.out.println("squares: " + IntStream.rangeClosed(1, 5).map(i -> i * i).boxed().map(String::valueOf)
        .collect(Collectors.joining(",")));
    if (!spool.delete()) throw new IOException("spool not deleted");
    if (status != 0) {
      Thread worker = new Thread(() -> System.exit(status), "exiter");
      worker.start();
      worker.join();
    }
  }
}
