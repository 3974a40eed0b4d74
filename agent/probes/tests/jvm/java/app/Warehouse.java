package app;

import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.IntStream;

/**
 * A warehouse whose four pool threads ship orders; order i picks i % 4
 * items, each inside the shipping. Prints what it counted.
 */
public class Warehouse {
  private final AtomicInteger picks = new AtomicInteger();
  private final AtomicInteger ordersWithPicks = new AtomicInteger();

  public void ship(int order) {
    IntStream.range(0, order % 4).mapToObj(i -> "o" + order + "-" + i).forEach(this::pick);
    if (order % 4 != 0) ordersWithPicks.incrementAndGet();
  }

  public void pick(String item) {
    picks.incrementAndGet();
  }

  public static void main(String[] args) throws Exception {
    int orders = Integer.parseInt(args[0]);
    Warehouse warehouse = new Warehouse();
    ExecutorService pool = Executors.newFixedThreadPool(4);
    for (int i = 0; i < orders; i++) {
      int order = i;
      pool.submit(() -> warehouse.ship(order));
    }
    pool.shutdown();
    if (!pool.awaitTermination(1, TimeUnit.MINUTES)) throw new IllegalStateException("pool did not end");
    System.out.println("orders: " + orders + ", picks: " + warehouse.picks + ", orders with picks: "
        + warehouse.ordersWithPicks);
  }
}
