/**
 * Starts short-lived threads, 16 at a time, for the given seconds while a
 * spinning thread keeps the process's CPU clock running; a profiling signal
 * then often lands in a thread the VM is still setting up.
 * "ThreadChurn <seconds>" prints "churn ok" and the count at the end.
 */
public class ThreadChurn {
  static volatile long sink;
  static volatile boolean stop;

  public static void main(String[] args) throws Exception {
    long end = System.nanoTime() + Long.parseLong(args[0]) * 1000000000L;
    Thread spinner = new Thread(() -> {
      long x = 0;
      while (!stop) {
        x += System.nanoTime() & 3;
      }
      sink += x;
    }, "spinner");
    spinner.start();
    long started = 0;
    Thread[] batch = new Thread[16];
    while (System.nanoTime() < end) {
      for (int i = 0; i < batch.length; i++) {
        batch[i] = new Thread(() -> sink += new byte[64].length, "short-" + (started + i));
        batch[i].start();
      }
      for (Thread t : batch) {
        t.join();
      }
      started += batch.length;
    }
    stop = true;
    spinner.join();
    System.out.println("churn ok " + started);
  }
}
