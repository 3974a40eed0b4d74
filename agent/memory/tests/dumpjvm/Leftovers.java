import java.util.ArrayList;
import java.util.List;

/**
 * Leaves free space in its heap the way real programs do: of 20,000
 * int[100] arrays made side by side and aged into the old generation, every
 * other one is dropped (a mark-compact collection may leave such dead
 * objects in place), and a churning thread keeps allocating (each thread's
 * allocation buffer has an unused end, which the JVM covers with a filler
 * array while the heap is walked). Prints how many arrays it kept, then
 * ends; the churning thread is a daemon.
 */
public class Leftovers {
  static volatile long sink;
  // Alive to the end, when the snapshot is taken.
  static final List<int[]> KEPT = new ArrayList<int[]>();

  public static void main(String[] args) throws Exception {
    List<int[]> kept = KEPT;
    List<int[]> dropped = new ArrayList<int[]>();
    for (int i = 0; i < 20000; i++) {
      int[] array = new int[100];
      array[0] = i;
      (i % 2 == 0 ? kept : dropped).add(array);
    }
    // Two full collections so far: the capture's is the third, one that
    // may leave dead wood behind.
    System.gc();
    System.gc();
    dropped.clear();

    Thread churn = new Thread(() -> {
      StringBuilder text = new StringBuilder();
      while (true) {
        text.setLength(0);
        for (int i = 0; i < 64; i++) text.append(i);
        sink += text.toString().length() + new long[8].length;
      }
    }, "churner");
    churn.setDaemon(true);
    churn.start();
    while (sink == 0) Thread.sleep(1);

    long sum = 0;
    for (int[] array : kept) sum += array[0];
    System.out.println("kept " + kept.size() + " " + sum);
  }
}
