import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.atomic.AtomicLong;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * A program whose standard output is its data: "ready", then for each line
 * "post N" on standard input four pool tasks post N entries each through
 * Book.post (a stream over a method reference), and one line "posted
 * <entries> balance <sum>" from the program's own tally since its start.
 * Ends at the end of input.
 */
public class Ledger {
  static final class Book {
    static final AtomicLong ourEntries = new AtomicLong();
    static final AtomicLong ourBalance = new AtomicLong();

    static void post(int amount) {
      ourEntries.incrementAndGet();
      ourBalance.addAndGet(amount);
    }
  }

  public static void main(String[] args) throws Exception {
    ExecutorService pool = Executors.newFixedThreadPool(4);
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
    System.out.println("ready");
    for (String line = in.readLine(); line != null; line = in.readLine()) {
      int n = Integer.parseInt(line.substring("post ".length()));
      List<CompletableFuture<Void>> tasks = IntStream.range(0, 4)
          .mapToObj(t -> CompletableFuture.runAsync(() -> IntStream.range(0, n).forEach(Book::post), pool))
          .collect(Collectors.toList());
      tasks.forEach(CompletableFuture::join);
      System.out.println("posted " + Book.ourEntries.get() + " balance " + Book.ourBalance.get());
    }
    pool.shutdown();
  }
}
