package app;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * Takes stock in four warehouses at once: each counts its items into a
 * HashMap and notes them in an ArrayList, also through a stream's
 * collector, and the totals go into a TreeMap by item. Every key and note
 * begins with "kpx:", so its calls can be told from the JDK's own; it
 * prints how many HashMap puts, ArrayList adds and TreeMap puts of such
 * values it made. The first argument is the number of items per warehouse.
 */
public class Inventory {
  static final int WAREHOUSES = 4;

  public static void main(String[] args) throws Exception {
    final int items = Integer.parseInt(args[0]);
    final AtomicInteger puts = new AtomicInteger();
    final AtomicInteger adds = new AtomicInteger();
    ExecutorService pool = Executors.newFixedThreadPool(WAREHOUSES);
    List<Future<Map<String, Integer>>> counts = IntStream.range(0, WAREHOUSES)
        .mapToObj(w -> pool.submit(() -> {
          Map<String, Integer> stock = new HashMap<String, Integer>();
          List<String> notes = new ArrayList<String>();
          for (int i = 0; i < items; i++) {
            stock.put("kpx:w" + w + "-item" + i, i % 7);
            puts.incrementAndGet();
            notes.add("kpx:w" + w + "-counted" + i);
            adds.incrementAndGet();
          }
          // The collector adds each element to an ArrayList of its own.
          List<String> checked = stock.keySet().stream().map(k -> k + "-checked").collect(Collectors.toList());
          adds.addAndGet(checked.size());
          return stock;
        }))
        .collect(Collectors.toList());
    TreeMap<String, Integer> totals = new TreeMap<String, Integer>();
    int treePuts = 0;
    for (Future<Map<String, Integer>> count : counts) {
      for (Map.Entry<String, Integer> entry : count.get().entrySet()) {
        String item = "kpx:" + entry.getKey().substring(entry.getKey().indexOf('-') + 1);
        Integer before = totals.get(item);
        totals.put(item, before == null ? entry.getValue() : before + entry.getValue());
        treePuts++;
      }
    }
    pool.shutdown();
    if (!pool.awaitTermination(1, TimeUnit.MINUTES)) throw new IllegalStateException("pool did not end");
    System.out.println("HashMap puts " + puts.get() + ", ArrayList adds " + adds.get() + ", TreeMap puts " + treePuts
        + ", items " + totals.size());
  }
}
