import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.util.Arrays;
import java.util.zip.Deflater;
import java.util.zip.Inflater;

/**
 * Work that the profiling signal may interrupt anywhere: allocation,
 * compression through native code, and file I/O, each result checked.
 * "Soak <seconds> <directory>" runs 2 threads for that long and prints
 * "soak ok" when every round came back intact.
 */
public class Soak {
  static volatile boolean failed;

  static void round(File file, int seed) throws Exception {
    byte[] data = new byte[64 * 1024];
    for (int i = 0; i < data.length; i++) {
      data[i] = (byte) ((i * 31 + seed) % 17);
    }
    Deflater deflater = new Deflater();
    deflater.setInput(data);
    deflater.finish();
    ByteArrayOutputStream packed = new ByteArrayOutputStream();
    byte[] chunk = new byte[4096];
    while (!deflater.finished()) {
      packed.write(chunk, 0, deflater.deflate(chunk));
    }
    deflater.end();
    try (FileOutputStream out = new FileOutputStream(file)) {
      out.write(packed.toByteArray());
    }
    byte[] back = new byte[(int) file.length()];
    try (FileInputStream in = new FileInputStream(file)) {
      int at = 0;
      while (at < back.length) {
        int n = in.read(back, at, back.length - at);
        if (n < 0) {
          break;
        }
        at += n;
      }
    }
    Inflater inflater = new Inflater();
    inflater.setInput(back);
    byte[] unpacked = new byte[data.length];
    int total = 0;
    while (!inflater.finished() && total < unpacked.length) {
      total += inflater.inflate(unpacked, total, unpacked.length - total);
    }
    inflater.end();
    if (total != data.length || !Arrays.equals(data, unpacked)) {
      failed = true;
    }
  }

  public static void main(String[] args) throws Exception {
    final long end = System.nanoTime() + Long.parseLong(args[0]) * 1000000000L;
    final File directory = new File(args[1]);
    Thread[] workers = new Thread[2];
    for (int t = 0; t < workers.length; t++) {
      final int id = t;
      workers[t] = new Thread(() -> {
        try {
          File file = new File(directory, "soak" + id + ".bin");
          for (int seed = 0; System.nanoTime() < end; seed++) {
            round(file, seed);
          }
        } catch (Exception e) {
          e.printStackTrace();
          failed = true;
        }
      });
      workers[t].start();
    }
    for (Thread worker : workers) {
      worker.join();
    }
    System.out.println(failed ? "soak failed" : "soak ok");
  }
}
