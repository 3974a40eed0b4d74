import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.zip.DataFormatException;
import java.util.zip.Deflater;
import java.util.zip.Inflater;

/**
 * An archiver: four workers compress 1 MB blocks with Deflater, inflate
 * each back and compare it, and look up the files of a small catalogue
 * with File.exists, for the milliseconds of args[0]. Compression and (on
 * newer JDKs) every file-name conversion run in JNI critical regions.
 * Prints each worker's counts and the totals, which must agree.
 */
public class Archiver {
  static final int BLOCK = 1 << 20;
  static final AtomicLong ourBlocks = new AtomicLong();
  static final AtomicLong ourFound = new AtomicLong();

  static final class Tally {
    long blocks;
    long probes;
    long found;
  }

  public static void main(String[] args) throws Exception {
    long until = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(Long.parseLong(args[0]));
    File catalogue = new File(System.getProperty("java.io.tmpdir"), "archiver-" + ProcessHandle.current().pid());
    if (!catalogue.mkdirs() && !catalogue.isDirectory()) throw new IllegalStateException("no catalogue");
    for (int i = 0; i < 8; i++) new File(catalogue, "part-" + i).createNewFile();
    ExecutorService pool = Executors.newFixedThreadPool(4, task -> {
      Thread thread = new Thread(task, "archiver-worker");
      thread.setDaemon(false);
      return thread;
    });
    List<Future<Tally>> workers = new ArrayList<Future<Tally>>();
    for (int w = 0; w < 4; w++) {
      final int seed = w;
      workers.add(pool.submit(() -> work(seed, until, catalogue)));
    }
    long blocks = 0;
    long found = 0;
    for (Future<Tally> worker : workers) {
      Tally tally = worker.get();
      blocks += tally.blocks;
      found += tally.found;
      System.out.println("worker " + tally.blocks + " blocks " + tally.probes + " probes");
    }
    pool.shutdown();
    for (File part : catalogue.listFiles()) part.delete();
    catalogue.delete();
    System.out.println("archived " + blocks + " " + ourBlocks.get() + " found " + found + " " + ourFound.get());
  }

  static Tally work(int seed, long until, File catalogue) throws DataFormatException {
    Tally tally = new Tally();
    byte[] block = new byte[BLOCK];
    byte[] packed = new byte[BLOCK + 1024];
    Deflater deflater = new Deflater(Deflater.BEST_SPEED);
    Inflater inflater = new Inflater();
    try {
      while (System.nanoTime() < until) {
        String text = "block " + seed + "-" + tally.blocks + " of the archive; ";
        byte[] line = text.getBytes(StandardCharsets.UTF_8);
        for (int i = 0; i < BLOCK; i++) block[i] = line[i % line.length];
        deflater.reset();
        deflater.setInput(block);
        deflater.finish();
        int size = deflater.deflate(packed);
        inflater.reset();
        inflater.setInput(packed, 0, size);
        byte[] back = new byte[BLOCK];
        if (inflater.inflate(back) != BLOCK || back[BLOCK - 1] != block[BLOCK - 1]) {
          throw new IllegalStateException("round trip lost bytes");
        }
        tally.blocks++;
        ourBlocks.incrementAndGet();
        for (int i = 0; i < 16; i++) {
          tally.probes++;
          if (new File(catalogue, "part-" + (i + seed) % 12).exists()) {
            tally.found++;
            ourFound.incrementAndGet();
          }
        }
      }
    } finally {
      deflater.end();
      inflater.end();
    }
    return tally;
  }
}
