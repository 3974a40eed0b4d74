package app;

import java.io.FileNotFoundException;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * Reads documents by name from a store through a pool, as a service reads
 * files, half of them through a method that declares any Exception: a read
 * that fails is counted and its message kept. The first argument is the
 * number of documents.
 */
public class Reader {
  private final ConcurrentHashMap<String, String> documents = new ConcurrentHashMap<String, String>();

  public String read(String name) throws IOException {
    String text = documents.get(name);
    if (text == null) throw new FileNotFoundException(name);
    return text;
  }

  /** The same as read, for callers that take any failure: it declares Exception. */
  public String load(String name) throws Exception {
    String text = documents.get(name);
    if (text == null) throw new Exception("no document " + name);
    return text;
  }

  public int size(String name) {
    String text = documents.get(name);
    return text == null ? 0 : text.length();
  }

  public static void main(String[] args) throws Exception {
    final int count = Integer.parseInt(args[0]);
    final Reader reader = new Reader();
    IntStream.range(0, count).forEach(i -> reader.documents.put("d" + i, new String(new char[i % 10]).replace('\0', 'x')));
    ExecutorService pool = Executors.newFixedThreadPool(4);
    final AtomicInteger failed = new AtomicInteger();
    final List<String> messages = new ArrayList<String>();
    List<Future<Integer>> reads = IntStream.range(0, count).mapToObj(i -> pool.submit(() -> {
      String name = "d" + i;
      try {
        String text = i % 4 < 2 ? reader.read(name) : reader.load(name);
        return text.length() + reader.size(name);
      } catch (Exception e) {
        failed.incrementAndGet();
        synchronized (messages) {
          messages.add(e.getMessage());
        }
        return 0;
      }
    })).collect(Collectors.toList());
    long total = 0;
    for (Future<Integer> read : reads) total += read.get();
    pool.shutdown();
    if (!pool.awaitTermination(1, TimeUnit.MINUTES)) throw new IllegalStateException("pool did not end");
    messages.sort(null);
    System.out.println("read " + (count - failed.get()) + ", failed " + failed.get() + ", total " + total);
    for (String message : messages) System.out.println(message);
  }
}
