import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;

/**
 * An exception-heavy service: "ExceptionService <threads> <requests>" runs
 * that many worker threads, each failing every one of its requests with an
 * exception it catches: every second one a new RequestFailure (with its
 * stack trace), the others the service's one preallocated Overloaded.
 * Prints "failed <n>" and "work_ms=<wall time of the workers>".
 */
public class ExceptionService {
  static final class RequestFailure extends RuntimeException {
    RequestFailure(int request) {
      super("request " + request + " failed");
    }
  }

  static final class Overloaded extends RuntimeException {
    Overloaded() {
      super("overloaded", null, false, false);
    }
  }

  static final Overloaded OVERLOADED = new Overloaded();

  static int handle(int request) {
    if (request % 2 == 0) {
      throw new RequestFailure(request);
    }
    throw OVERLOADED;
  }

  public static void main(String[] args) throws Exception {
    int threads = Integer.parseInt(args[0]);
    int requests = Integer.parseInt(args[1]);
    AtomicLong failed = new AtomicLong();
    List<Thread> workers = new ArrayList<>();
    for (int t = 0; t < threads; t++) {
      workers.add(new Thread(() -> {
        for (int r = 0; r < requests; r++) {
          try {
            handle(r);
          } catch (RequestFailure | Overloaded e) {
            failed.incrementAndGet();
          }
        }
      }, "worker-" + t));
    }
    long start = System.nanoTime();
    workers.forEach(Thread::start);
    for (Thread worker : workers) {
      worker.join();
    }
    long ms = (System.nanoTime() - start) / 1000000;
    System.out.println("failed " + failed.get());
    System.out.println("work_ms=" + ms);
  }
}
