import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.HashMap;
import java.util.Map;

/**
 * A report service started with its settings as arguments ("name=value"
 * or a mode word): main reads them into its settings, starts a command
 * thread and then runs the service's aggregation loop, hot enough to be
 * compiled at once, until told to end; it never looks at its arguments
 * again. Commands on standard input, served by the command thread:
 * "snapshot <path>" captures a memory snapshot (an agent may have been
 * attached meanwhile) and prints its result; "end" stops the loop. Prints
 * "ready" once the loop has run a while, and at the end "settings" with
 * the number it read.
 */
public class ReportService {
  static volatile boolean running = true;
  static volatile long rounds;
  static volatile long total;

  public static void main(String[] args) throws Exception {
    final Map<String, String> settings = new HashMap<String, String>();
    for (String arg : args) {
      int equals = arg.indexOf('=');
      settings.put(equals < 0 ? "mode" : arg.substring(0, equals), equals < 0 ? arg : arg.substring(equals + 1));
    }
    Thread commands = new Thread(() -> {
      try (BufferedReader in = new BufferedReader(new InputStreamReader(System.in))) {
        for (String line; (line = in.readLine()) != null && !line.equals("end");) {
          if (line.startsWith("snapshot ")) System.out.println(HeapShapes.capture(line.substring(9)));
          System.out.flush();
        }
      } catch (Exception e) {
        System.out.println("failed: " + e);
      } finally {
        running = false;
      }
    }, "commands");
    commands.start();

    int weight = settings.size();
    long sum = 0;
    boolean announced = false;
    for (long round = 0; running; round++) {
      sum += (round * 31) ^ (sum >>> 7) ^ weight;
      if (!announced && round == 20000000L) {
        announced = true;
        System.out.println("ready");
        System.out.flush();
      }
      rounds = round;
    }
    total = sum;
    commands.join();
    System.out.println("settings " + weight);
  }
}
