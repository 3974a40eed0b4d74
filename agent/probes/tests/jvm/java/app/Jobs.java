package app;

import java.io.File;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Runs numbered jobs on four pool threads; each job takes the next number
 * before it starts. A watcher reads the profiler's log (the directory is the
 * first argument) and, the moment it tells that the probe named by the
 * second argument failed, notes how many numbers were taken: every job
 * numbered above that started after the line. The jobs go on for as many
 * again as the third argument gives, or 20 seconds at most, and the
 * program prints the jobs run and the number noted ("noted -1": never).
 */
public class Jobs {
  static final AtomicLong NUMBERS = new AtomicLong();
  static volatile long noted = -1;
  static final long[] SUMS = new long[4];

  static long handle(long number) {
    return number * 31 % 1000;
  }

  public static void main(String[] args) throws Exception {
    final File logs = new File(args[0]);
    // Not the text of an argument, which the log's command line shows.
    final String text = "Probe " + args[1] + " failed in ";
    final long after = Long.parseLong(args[2]);
    final long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
    Thread watcher = new Thread(() -> {
      while (noted < 0 && System.nanoTime() < deadline) {
        if (logsContain(logs, text)) {
          noted = NUMBERS.get();
          return;
        }
        try {
          Thread.sleep(1);
        } catch (InterruptedException e) {
          return;
        }
      }
    }, "log-watcher");
    watcher.start();
    ExecutorService pool = Executors.newFixedThreadPool(4);
    for (int t = 0; t < 4; t++) {
      final int slot = t;
      pool.submit(() -> {
        while (System.nanoTime() < deadline) {
          long seen = noted;
          if (seen >= 0 && NUMBERS.get() > seen + after) break;
          SUMS[slot] += handle(NUMBERS.incrementAndGet());
        }
      });
    }
    pool.shutdown();
    if (!pool.awaitTermination(1, TimeUnit.MINUTES)) throw new IllegalStateException("pool did not end");
    watcher.join();
    System.out.println("jobs " + NUMBERS.get() + ", noted " + noted);
  }

  static boolean logsContain(File directory, String text) {
    File[] files = directory.listFiles((dir, name) -> name.endsWith(".log"));
    if (files == null) return false;
    for (File file : files) {
      try (RandomAccessFile in = new RandomAccessFile(file, "r")) {
        byte[] bytes = new byte[(int) in.length()];
        in.readFully(bytes);
        if (new String(bytes, "UTF-8").contains(text)) return true;
      } catch (IOException e) {
        // Being written: the next look reads it.
      }
    }
    return false;
  }
}
