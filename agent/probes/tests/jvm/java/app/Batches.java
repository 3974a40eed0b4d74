package app;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;
import java.util.stream.Collectors;

/**
 * A batch job that is attached to while it waits: it prints "ready", and
 * on a line from standard input runs the number of batches the first
 * argument gives on a pool, each through steps made by constructor
 * references. The step classes load only then; it prints them and how
 * many batches it processed.
 */
public class Batches {
  interface Step {
    int apply(int value);
  }

  static final class Parse implements Step {
    public int apply(int value) {
      return value * 3;
    }
  }

  static final class Validate implements Step {
    public int apply(int value) {
      if (value < 0) throw new IllegalArgumentException("negative " + value);
      return value;
    }
  }

  static final class Store implements Step {
    public int apply(int value) {
      return value % 1000;
    }
  }

  private final List<Supplier<Step>> steps = new ArrayList<Supplier<Step>>();

  Batches() {
    steps.add(Parse::new);
    steps.add(Validate::new);
    steps.add(Store::new);
  }

  public int process(int batch) {
    int value = batch;
    for (Supplier<Step> step : steps) value = step.get().apply(value);
    return value;
  }

  public static void main(String[] args) throws Exception {
    int batches = Integer.parseInt(args[0]);
    System.out.println("ready");
    System.out.flush();
    new BufferedReader(new InputStreamReader(System.in)).readLine();
    Batches job = new Batches();
    ExecutorService pool = Executors.newFixedThreadPool(4);
    List<Future<Integer>> results = new ArrayList<Future<Integer>>();
    for (int i = 0; i < batches; i++) {
      final int batch = i;
      results.add(pool.submit(() -> job.process(batch)));
    }
    long sum = 0;
    for (Future<Integer> result : results) sum += result.get();
    pool.shutdown();
    if (!pool.awaitTermination(1, TimeUnit.MINUTES)) throw new IllegalStateException("pool did not end");
    Set<String> loaded = new LinkedHashSet<String>();
    for (Supplier<Step> step : job.steps) loaded.add(step.get().getClass().getName());
    System.out.println("processed " + results.size() + " batches, sum " + sum);
    System.out.println("steps " + loaded.stream().collect(Collectors.joining(" ")));
  }
}
