import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryType;
import java.lang.management.MemoryUsage;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * A cache that a pool of workers fills with 400,000 small Order objects;
 * once it has lived through a collection it evicts all but every 400th,
 * and keeps those 1,000 to the end. The dropped ones are garbage that sits
 * in the old generation until a full collection. With "fill" it then holds
 * blocks of bytes until a heap pool is 60% full, says "filled" and waits
 * for a line.
 */
public class Churn {
  static final int ORDERS = 400000;
  static final int KEEP_EVERY = 400;
  static final List<Order> ourKept = new ArrayList<Order>();
  static final List<byte[]> ourBlocks = new ArrayList<byte[]>();

  static final class Order {
    final int id;
    final long cents;

    Order(int id) {
      this.id = id;
      this.cents = id * 100L;
    }
  }

  public static void main(String[] args) throws Exception {
    loadAndEvict();
    System.out.println("made " + ORDERS + " kept " + ourKept.size());
    if (args.length > 0 && args[0].equals("fill")) {
      fill();
      System.out.println("filled");
      new BufferedReader(new InputStreamReader(System.in)).readLine();
    }
  }

  // A frame of its own: nothing of the cache stays reachable from main.
  static void loadAndEvict() throws Exception {
    ExecutorService pool = Executors.newFixedThreadPool(4);
    List<Future<List<Order>>> parts = new ArrayList<Future<List<Order>>>();
    int share = ORDERS / 4;
    for (int p = 0; p < 4; p++) {
      final int from = p * share;
      parts.add(pool.submit(() -> IntStream.range(from, from + share).mapToObj(Order::new)
          .collect(Collectors.toList())));
    }
    List<Order> cache = new ArrayList<Order>(ORDERS);
    for (Future<List<Order>> part : parts) cache.addAll(part.get());
    pool.shutdown();
    // As a service measuring its footprint: the cache is old now.
    System.gc();
    cache.stream().filter(order -> order.id % KEEP_EVERY == 0).forEach(ourKept::add);
  }

  // Bounded by the heap's size, should no pool report a maximum.
  static void fill() {
    long limit = Runtime.getRuntime().maxMemory() / 100 * 80;
    while (!aboveShare(60) && (long) ourBlocks.size() * 65536 < limit) ourBlocks.add(new byte[65536]);
  }

  static boolean aboveShare(int percent) {
    for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
      if (pool.getType() != MemoryType.HEAP || !pool.isUsageThresholdSupported()) continue;
      MemoryUsage usage = pool.getUsage();
      if (usage.getMax() > 0 && usage.getUsed() >= usage.getMax() / 100 * percent) return true;
    }
    return false;
  }
}
