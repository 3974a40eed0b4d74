import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.Method;

/**
 * Does what its arguments say, in order: "busy" spends 3 s of CPU in
 * busy(long); "wait" prints "waiting" and waits for a line on stdin; a
 * descriptor number hands the agent's tables to that socket through
 * Callback.writeTables; "stop" stops CPU profiling with its log line. No
 * arguments: busy.
 */
public class Busy {
  static volatile long sink;

  // Spins until the thread has used ms of CPU, so a loaded machine stretches
  // the loop instead of shrinking what the sampler can see; a wall-clock
  // bound keeps the run finite. The CPU clock is a native call, and a thread
  // in native (often preempted right as its system call returns) is where a
  // safepoint finds it: read it only every 50 ms, so the samples land in
  // busy itself. Compiled, System.nanoTime stays in Java.
  static long busy(long ms) {
    ThreadMXBean bean = ManagementFactory.getThreadMXBean();
    long cpuEnd = bean.getCurrentThreadCpuTime() + ms * 1000000L;
    long now = System.nanoTime();
    long wallEnd = now + 10 * ms * 1000000L;
    long nextLook = now;
    long x = 17;
    while (now < wallEnd) {
      if (now >= nextLook) {
        if (bean.getCurrentThreadCpuTime() >= cpuEnd) {
          break;
        }
        nextLook = now + 50000000L;
      }
      for (int i = 0; i < 1000000; i++) {
        x = x * 6364136223846793005L + i;
      }
      now = System.nanoTime();
    }
    return x;
  }

  public static void main(String[] args) throws Exception {
    if (args.length == 0) {
      sink = busy(3000);
    }
    for (String arg : args) {
      if (arg.equals("busy")) {
        sink = busy(3000);
      } else if (arg.equals("stop")) {
        Class.forName("com.tessaro.runtime.Callback").getMethod("stopCpuProfiling", boolean.class).invoke(null, true);
      } else if (arg.equals("wait")) {
        System.out.println("waiting");
        System.out.flush();
        new BufferedReader(new InputStreamReader(System.in)).readLine();
      } else {
        int socket = Integer.parseInt(arg);
        // Tables 0 string, 2 method, 3 thread_frame, 5 cpu_profiling, 7 frame, 16 code_point.
        int tables = 1 | 1 << 2 | 1 << 3 | 1 << 5 | 1 << 7 | 1 << 16;
        Method writeTables = Class.forName("com.tessaro.runtime.Callback").getMethod("writeTables", int.class,
            int.class, int[].class);
        writeTables.invoke(null, socket, tables, new int[20]);
      }
    }
  }
}
