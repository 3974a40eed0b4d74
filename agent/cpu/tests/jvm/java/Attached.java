import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;

/**
 * Calls Worker.step, which creates a Payload, in a loop.
 * "attached P": Worker is loaded and "ready" printed before any agent; the
 * loop runs until a line arrives on standard input, then 2 s more, and a
 * performance snapshot is captured to P.
 * "inmain P1 P2": main spends 300 ms of CPU time, captures P1 and at once
 * P2, and prints the nanoseconds from the start of the first capture to the
 * end of the second.
 */
public class Attached {
  static class Payload {
    int value;
  }

  static class Worker {
    static long sink;

    static void step(int i) {
      Payload payload = new Payload();
      payload.value = i;
      sink += payload.value;
    }
  }

  static volatile boolean ourGo;

  static void attached(String path) throws Exception {
    Worker.step(0);
    Thread reader = new Thread(new Runnable() {
      public void run() {
        try {
          new BufferedReader(new InputStreamReader(System.in)).readLine();
        } catch (java.io.IOException e) {
          // The end of input counts as the line.
        }
        ourGo = true;
      }
    }, "stdin");
    reader.setDaemon(true);
    reader.start();
    System.out.println("ready");
    System.out.flush();
    int i = 0;
    while (!ourGo) {
      for (int k = 0; k < 100; k++) {
        Worker.step(i++);
      }
      Thread.sleep(1);
    }
    long end = System.nanoTime() + 2000000000L;
    while (System.nanoTime() < end) {
      for (int k = 0; k < 100; k++) {
        Worker.step(i++);
      }
      Thread.sleep(1);
    }
    System.out.println(Recorder.capture(path));
  }

  static void inMain(String first, String second) throws Exception {
    ThreadMXBean threads = ManagementFactory.getThreadMXBean();
    long cpuEnd = threads.getCurrentThreadCpuTime() + 300000000L;
    int i = 0;
    while (threads.getCurrentThreadCpuTime() < cpuEnd) {
      Worker.step(i++);
    }
    long start = System.nanoTime();
    String r1 = Recorder.capture(first);
    String r2 = Recorder.capture(second);
    long between = System.nanoTime() - start;
    System.out.println("first " + r1);
    System.out.println("second " + r2);
    System.out.println("between_ns=" + between);
  }

  public static void main(String[] args) throws Exception {
    if (args[0].equals("attached")) {
      attached(args[1]);
    } else {
      inMain(args[1], args[2]);
    }
  }
}
