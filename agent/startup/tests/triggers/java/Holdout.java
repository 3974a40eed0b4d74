import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * A checksum service whose native scanner holds its buffer in a JNI
 * critical region for the milliseconds of args[0] (library: property
 * holdout.native). It keeps a small index, says "holding" once the scan
 * runs, then waits for a line: "halt" ends the JVM at once with status 7;
 * anything else waits for the scan, prints the checksum against the one
 * computed in Java and whether the index builds the same again, and
 * returns at the next line.
 */
public class Holdout {
  static native long holdCritical(byte[] array, int millis);

  static native boolean holding();

  public static void main(String[] args) throws Exception {
    System.load(System.getProperty("holdout.native"));
    int millis = Integer.parseInt(args[0]);
    byte[] buffer = new byte[1 << 16];
    for (int i = 0; i < buffer.length; i++) buffer[i] = (byte) (i % 7);
    long expected = 0;
    for (byte b : buffer) expected += b;
    String index = index();
    ExecutorService scanner = Executors.newSingleThreadExecutor(task -> new Thread(task, "holdout-scanner"));
    CompletableFuture<Long> scan = CompletableFuture.supplyAsync(() -> holdCritical(buffer, millis), scanner);
    long deadline = System.nanoTime() + 30_000_000_000L;
    while (!holding()) {
      if (scan.isDone() || System.nanoTime() > deadline) throw new IllegalStateException("the scan did not hold");
      Thread.sleep(1);
    }
    System.out.println("holding");
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
    if ("halt".equals(in.readLine())) Runtime.getRuntime().halt(7);
    long sum = scan.get();
    scanner.shutdown();
    System.out.println("checksum " + sum + " " + expected + " index " + index.equals(index()));
    in.readLine();
  }

  static String index() {
    return IntStream.range(0, 20000).mapToObj(i -> "key-" + i).collect(Collectors.joining(",")).hashCode() + "";
  }
}
