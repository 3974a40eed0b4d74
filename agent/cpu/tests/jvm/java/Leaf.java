import java.lang.reflect.Method;

/**
 * Calls leaf() 5,000 times, then, with "empty", empty() 1,000,000 times,
 * then hands the agent's tables to the socket descriptor of the last
 * argument through Callback.writeTables.
 */
public class Leaf {
  static int sink;

  static void leaf() {
    sink++;
  }

  static void empty() {
  }

  static void run(boolean withEmpty) {
    for (int i = 0; i < 5000; i++) {
      leaf();
    }
    if (withEmpty) {
      for (int i = 0; i < 1000000; i++) {
        empty();
      }
    }
  }

  public static void main(String[] args) throws Exception {
    run(args[0].equals("empty"));
    int socket = Integer.parseInt(args[args.length - 1]);
    // Tables 0 string, 2 method, 3 thread_frame, 5 cpu_profiling, 7 frame, 16 code_point.
    int tables = 1 | 1 << 2 | 1 << 3 | 1 << 5 | 1 << 7 | 1 << 16;
    Method writeTables = Class.forName("com.tessaro.runtime.Callback").getMethod("writeTables", int.class,
        int.class, int[].class);
    writeTables.invoke(null, socket, tables, new int[20]);
  }
}
