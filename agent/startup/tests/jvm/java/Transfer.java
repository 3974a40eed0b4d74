import com.tessaro.runtime.Callback;

/**
 * Transfers the string and properties tables to the socket descriptor given
 * as the first argument: everything, then what changed since stamp 1; then,
 * after a thread that threw and caught ended, the string and thread tables
 * changed since stamp 2.
 */
public class Transfer {
  public static void main(String[] args) throws Exception {
    int socket = Integer.parseInt(args[0]);
    Callback.writeTables(socket, 0x1001, new int[20]);
    int[] ones = new int[20];
    java.util.Arrays.fill(ones, 1);
    Callback.writeTables(socket, 0x1001, ones);

    Thread worker = new Thread(new Runnable() {
      public void run() {
        try {
          throw new IllegalStateException("thrown in worker-1");
        } catch (IllegalStateException e) {
          System.out.println("worker caught");
        }
      }
    }, "worker-1");
    worker.start();
    worker.join();
    int[] twos = new int[20];
    java.util.Arrays.fill(twos, 2);
    Callback.writeTables(socket, 0x3, twos);
    System.out.println("transferred");
  }
}
