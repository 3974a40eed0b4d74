// Four threads allocate objects that die at once; a collection right before
// the end leaves the VM millions of object-free events to deliver while it
// exits, by returning from main or through System.exit. A daemon thread asks
// for safepoints all along, as a busy program's threads would.
public class FreedAtExit {
  static final class Cell {
    long value;
    Cell(long value) {
      this.value = value;
    }
  }

  static volatile long sink;

  public static void main(String[] args) throws Exception {
    final int perThread = Integer.parseInt(args[0]);
    Thread[] threads = new Thread[4];
    for (int t = 0; t < threads.length; t++) {
      threads[t] = new Thread(new Runnable() {
        public void run() {
          long sum = 0;
          for (int i = 0; i < perThread; i++) {
            sum += new Cell(i).value;
          }
          sink += sum;
        }
      }, "alloc-" + t);
      threads[t].start();
    }
    for (Thread t : threads) {
      t.join();
    }
    Thread safepoints = new Thread(new Runnable() {
      public void run() {
        while (true) {
          sink += Thread.getAllStackTraces().size();
        }
      }
    }, "safepoints");
    safepoints.setDaemon(true);
    safepoints.start();
    System.gc();
    System.out.println("allocated " + (4L * perThread));
    if (args.length > 1 && args[1].equals("exit")) {
      System.exit(0);
    }
  }
}
