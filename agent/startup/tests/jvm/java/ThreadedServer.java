import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Supplier;

/**
 * A server as the JNI checker meets one: a pool of handler threads (the
 * first argument, most of them parked on an empty queue, a few working
 * through requests that allocate), and short connection threads that come
 * and go all the time, so that threads end while the agent holds them.
 * Prints "ready" once every handler runs and stops on a line on standard
 * input; then it prints what it handled.
 */
public class ThreadedServer {
  static final class Request {
    final int id;
    final int[] payload;

    Request(int id) {
      this.id = id;
      this.payload = new int[16 + id % 64];
    }

    long handle() {
      long sum = 0;
      for (int i = 0; i < payload.length; i++) sum += payload[i] = i * id;
      return sum;
    }
  }

  public static void main(String[] args) throws Exception {
    int handlers = Integer.parseInt(args[0]);
    int busy = Math.max(1, handlers / 30);
    AtomicInteger named = new AtomicInteger();
    ThreadFactory factory = r -> {
      Thread thread = new Thread(r, "handler-" + named.incrementAndGet());
      thread.setDaemon(true);
      return thread;
    };
    ExecutorService pool = Executors.newFixedThreadPool(handlers, factory);
    BlockingQueue<Request> idle = new LinkedBlockingQueue<Request>();
    CountDownLatch started = new CountDownLatch(handlers);
    AtomicLong handled = new AtomicLong();
    Supplier<Request> next = new Supplier<Request>() {
      final AtomicInteger ids = new AtomicInteger();

      public Request get() {
        return new Request(ids.incrementAndGet());
      }
    };
    List<Runnable> tasks = new ArrayList<Runnable>();
    for (int i = 0; i < handlers; i++) {
      final boolean working = i < busy;
      tasks.add(() -> {
        started.countDown();
        try {
          while (!Thread.currentThread().isInterrupted()) {
            if (working) {
              handled.addAndGet(next.get().handle() > 0 ? 1 : 0);
              Thread.sleep(1);
            } else {
              idle.poll(1, TimeUnit.HOURS);
            }
          }
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
      });
    }
    tasks.forEach(pool::execute);
    started.await();
    AtomicInteger connections = new AtomicInteger();
    Thread acceptor = new Thread(() -> {
      while (!Thread.currentThread().isInterrupted()) {
        Thread connection = new Thread(() -> next.get().handle(), "connection-" + connections.incrementAndGet());
        connection.start();
        try {
          connection.join();
          Thread.sleep(2);
        } catch (InterruptedException e) {
          return;
        }
      }
    }, "acceptor");
    acceptor.setDaemon(true);
    acceptor.start();
    System.out.println("ready");
    System.out.flush();
    new BufferedReader(new InputStreamReader(System.in)).readLine();
    acceptor.interrupt();
    acceptor.join();
    pool.shutdownNow();
    if (!pool.awaitTermination(1, TimeUnit.MINUTES)) throw new IllegalStateException("pool did not end");
    System.out.println("handled " + (handled.get() > 0 ? "requests" : "nothing") + " on " + handlers + " handlers");
  }
}
