package analysis;

import com.tessaro.Natives;
import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The front end's snapshot analysis natives as the front end calls them:
 * the library loaded with System.load, no agent. Arguments: the library and
 * a private temporary directory. Prints every failed check and exits 1 if
 * there was one.
 */
public final class AnalysisNativesCheck {
  private static final String ASSERTION = "assertion failed in native code; see agent log for detail";
  private static final List<String> ourFailures = new ArrayList<>();
  private static String ourLogPath;
  private static long ourLogSeen;
  private static File ourTemp;

  private AnalysisNativesCheck() {
  }

  private interface Call {
    void run() throws Exception;
  }

  private static void check(String what, Object expected, Object actual) {
    boolean same = expected instanceof int[] ? Arrays.equals((int[]) expected, (int[]) actual)
        : expected instanceof long[] ? Arrays.equals((long[]) expected, (long[]) actual)
        : expected == null ? actual == null : expected.equals(actual);
    if (!same) {
      ourFailures.add(what + ": expected <" + show(expected) + "> but was <" + show(actual) + ">");
    }
  }

  private static String show(Object value) {
    if (value instanceof int[]) {
      return Arrays.toString((int[]) value);
    }
    return value instanceof long[] ? Arrays.toString((long[]) value) : String.valueOf(value);
  }

  private static void checkTrue(String what, boolean condition) {
    if (!condition) {
      ourFailures.add(what);
    }
  }

  /** The call must throw a RuntimeException with exactly this message. */
  private static void checkThrows(String what, String message, Call call) {
    try {
      call.run();
      ourFailures.add(what + ": nothing thrown");
    } catch (Throwable t) {
      if (t.getClass() != RuntimeException.class || !message.equals(t.getMessage())) {
        ourFailures.add(what + ": expected RuntimeException \"" + message + "\" but got " + t);
      }
    }
  }

  /** What the agent log gained since the last call. */
  private static String newLog() throws IOException {
    if (ourLogPath == null) {
      Natives.messageToLogFile("analysis checks");
      ourLogPath = Natives.getLogFilePath();
    }
    byte[] all = Files.readAllBytes(new File(ourLogPath).toPath());
    String text = new String(all, (int) ourLogSeen, all.length - (int) ourLogSeen, StandardCharsets.UTF_8);
    ourLogSeen = all.length;
    return text;
  }

  private static void checkLogged(String what, String log, String text) {
    checkTrue(what + ": log lacks \"" + text + "\" in:\n" + log, log.contains(text));
  }

  private static void writeInts(File file, int... values) throws IOException {
    ByteBuffer bytes = ByteBuffer.allocate(4 * values.length).order(ByteOrder.LITTLE_ENDIAN);
    for (int v : values) {
      bytes.putInt(v);
    }
    try (FileOutputStream out = new FileOutputStream(file)) {
      out.write(bytes.array());
    }
  }

  private static int[] readInts(File file) throws IOException {
    ByteBuffer bytes = ByteBuffer.wrap(Files.readAllBytes(file.toPath())).order(ByteOrder.LITTLE_ENDIAN);
    int[] values = new int[bytes.remaining() / 4];
    for (int i = 0; i < values.length; i++) {
      values[i] = bytes.getInt();
    }
    return values;
  }

  private static int[] bits(int objectCount, int... members) {
    int[] words = new int[(objectCount + 31) / 32];
    for (int m : members) {
      words[m >> 5] |= 1 << (m & 31);
    }
    return words;
  }

  public static void main(String[] args) throws Exception {
    Natives.load(args[0]);
    ourTemp = new File(args[1]);
    newLog();
    storageLifeCycle();
    columns();
    references();
    reachability();
    depths();
    longFile();
    driver();
    if (ourFailures.isEmpty()) {
      System.out.println("all checks passed");
      return;
    }
    for (String failure : ourFailures) {
      System.out.println("FAILED: " + failure);
    }
    System.exit(1);
  }

  private static void storageLifeCycle() throws IOException {
    checkThrows("too many objects", "tmo::1073741823", () -> Natives.createStorage("", 1073741823));
    checkLogged("too many objects", newLog(), "tmo::1073741823\n");
    checkThrows("reference table too large", ASSERTION, () -> Natives.createStorage("", 1073741822));
    checkLogged("reference table too large", newLog(), "RefTable is too large, size=1073741823");
    checkThrows("no objects", ASSERTION, () -> Natives.createStorage("", 0));
    long storage = Natives.createStorage("", 3);
    checkTrue("storage handle", storage != 0);
    check("statistics", "AL: 4 0 (0%)\nGEN: null\nDEPTHS: 4 0 (0%)\n", Natives.getStorageStatisticsImpl(storage));
    Natives.deleteStorage(storage);
    checkThrows("second delete", ASSERTION, () -> Natives.deleteStorage(storage));
    Natives.deleteStorage(0);
    String log = newLog();
    checkLogged("delete 0", log, "deleteStorage: 0\n");
    checkLogged("delete 0", log, "deleteStorage: exit\n");

    long database = Natives.createDatabaseImpl("db");
    checkTrue("database handle", database != 0);
    Natives.deleteDatabaseImpl(database);
    checkThrows("second database delete", ASSERTION, () -> Natives.deleteDatabaseImpl(database));
    checkThrows("database handle 0", ASSERTION, () -> Natives.deleteDatabaseImpl(0));
    long other = Natives.createStorage("", 2);
    checkThrows("storage as database", ASSERTION, () -> Natives.deleteDatabaseImpl(other));
    Natives.deleteStorage(other);
  }

  private static void columns() throws IOException {
    long s = Natives.createStorage("", 20);
    int[] none = {};
    check("trn unset", -1, Natives.getAllocatorTrnImpl(s, 3));
    check("frame unset", 0, Natives.getAllocatorFrameImpl(s, 3));
    check("array length unset", -1, Natives.getArrayLengthImpl(s, 3));
    check("depth unset", -1, Natives.getDepthToGcRootImpl(s, 3));
    check("oid unset", 0L, Natives.getOIDImpl(s, 3));
    Natives.setOIDs(s, new int[] {1, 2}, new long[] {-2, (1L << 32) + 5}, 2);
    check("oid -2", -2L, Natives.getOIDImpl(s, 1));
    check("oid 2^32+5", (1L << 32) + 5, Natives.getOIDImpl(s, 2));
    Natives.setOIDs(s, new int[] {3, 3}, new long[] {(1L << 32) + 5, 7}, 2);
    check("oid high half kept", (1L << 32) + 7, Natives.getOIDImpl(s, 3));
    Natives.setAllocatorImpl(s, 4, 7, 8, 1L << 40);
    check("frame", 7, Natives.getAllocatorFrameImpl(s, 4));
    check("trn", 8, Natives.getAllocatorTrnImpl(s, 4));
    check("timestamp", 1L << 40, Natives.getAllocatorTimestampMs(s, 4));
    checkThrows("allocator of -1", ASSERTION, () -> Natives.setAllocatorImpl(s, -1, 1, 1, 1));
    check("nothing stored for -1", -1, Natives.getAllocatorTrnImpl(s, 0));
    Natives.setPrimitiveDataPositions(s, new int[] {5}, new long[] {-7}, 1);
    check("position", -7L, Natives.getPrimitiveDataPositionImpl(s, 5));
    Natives.setGenerations(s, new int[] {2, 3}, new int[] {70000, 4}, 2);
    check("generation in the map", 70000, Natives.getGenerationImpl(s, 2));
    Natives.setCRC32(s, new int[] {6}, new int[] {0xCAFE}, 1);
    check("crc", 0xCAFE, Natives.getCRC32(s, 6));
    Natives.setArrayLengths(s, new int[] {1, 2}, new int[] {253, 254}, 0);
    check("count 0 stores nothing", -1, Natives.getArrayLengthImpl(s, 1));
    // The third row's object is outside the storage: rows 0 and 1 stay.
    checkThrows("failing row", ASSERTION,
        () -> Natives.setArrayLengths(s, new int[] {1, 2, 21, 3}, new int[] {253, -2, 5, 6}, 4));
    check("row 0", 253, Natives.getArrayLengthImpl(s, 1));
    check("row 1", -2, Natives.getArrayLengthImpl(s, 2));
    check("row 3", -1, Natives.getArrayLengthImpl(s, 3));
    checkThrows("count beyond an array", ASSERTION,
        () -> Natives.setCRC32(s, new int[] {1, 2}, new int[] {1}, 2));
    checkThrows("null array", ASSERTION, () -> Natives.setCRC32(s, null, none, 0));
    for (int obj : new int[] {-1, 21, Integer.MAX_VALUE}) {
      checkThrows("dominator of " + obj, ASSERTION, () -> Natives.getDominatorImpl(s, obj));
      checkThrows("depth of " + obj, ASSERTION, () -> Natives.getDepthToGcRootImpl(s, obj));
      checkThrows("generation of " + obj, ASSERTION, () -> Natives.getGenerationImpl(s, obj));
    }
    check("statistics", "AL: 21 1 (4%)\nGEN: 21 1 (4%)\nDEPTHS: 21 0 (0%)\n", Natives.getStorageStatisticsImpl(s));
    Natives.deleteStorage(s);
    newLog();
  }

  private static void references() throws IOException {
    long s = Natives.createStorage("", 20);
    Natives.setRefs(s, new int[] {0, 5, 5, 5}, new int[] {5, 9, 11, 12}, new int[] {2, 0, 1, 2}, 4);
    check("ref count", 2, Natives.getRefCountImpl(s, 5));
    check("ref 0", 9, Natives.getRefImpl(s, 5, 0));
    check("ref 1", 11, Natives.getRefImpl(s, 5, 1));
    checkLogged("bad slot", newLog(), "warning: bad ref index: src=5 refIndex=2 refCount=2\n");
    // Bad rows are skipped with a warning; the rows after them still count.
    Natives.setRefs(s, new int[] {0, 21, 6, 0, 0, 6}, new int[] {6, 1, 21, -1, 7, 2},
        new int[] {1, 0, 0, 1, -1, 0}, 6);
    String log = newLog();
    checkLogged("bad source", log, "warning: bad ref: src=21 target=1 refIndex=0\n");
    checkLogged("bad target", log, "warning: bad ref: src=6 target=21 refIndex=0\n");
    checkLogged("bad announced object", log, "warning: bad ref count: obj=-1 refCount=1\n");
    checkLogged("negative count", log, "warning: bad ref count: obj=7 refCount=-1\n");
    check("row after bad rows", 2, Natives.getRefImpl(s, 6, 0));
    checkThrows("slot past the count", ASSERTION, () -> Natives.getRefImpl(s, 6, 1));
    checkThrows("negative slot", ASSERTION, () -> Natives.setRefImpl(s, 6, 3, -1));
    checkThrows("slot at the count", ASSERTION, () -> Natives.setRefImpl(s, 6, 3, 1));
    checkThrows("target outside", ASSERTION, () -> Natives.setRefImpl(s, 6, 22, 0));
    checkThrows("negative count", ASSERTION, () -> Natives.setNewRefCount(s, 6, -1));
    Natives.setNewRefCount(s, 6, 2);
    Natives.setRefImpl(s, 6, 3, 1);
    check("new block", 0, Natives.getRefImpl(s, 6, 0));
    check("new block slot 1", 3, Natives.getRefImpl(s, 6, 1));
    Natives.deleteStorage(s);
    newLog();
  }

  private static long graph(int n, int[][] edges) {
    long s = Natives.createStorage("", n);
    int[] count = new int[n + 1];
    for (int[] e : edges) {
      count[e[0]]++;
    }
    List<int[]> rows = new ArrayList<>();
    for (int obj = 1; obj <= n; obj++) {
      if (count[obj] > 0) {
        rows.add(new int[] {0, obj, count[obj]});
      }
    }
    int[] slot = new int[n + 1];
    for (int[] e : edges) {
      rows.add(new int[] {e[0], e[1], slot[e[0]]++});
    }
    int[] a = new int[rows.size()];
    int[] b = new int[rows.size()];
    int[] c = new int[rows.size()];
    for (int i = 0; i < rows.size(); i++) {
      a[i] = rows.get(i)[0];
      b[i] = rows.get(i)[1];
      c[i] = rows.get(i)[2];
    }
    Natives.setRefs(s, a, b, c, rows.size());
    return s;
  }

  private static void reachability() {
    // 1 -> 2 -> 3 -> 2, 4 -> 3, 5 alone; objects 1..5.
    long s = graph(5, new int[][] {{1, 2}, {2, 3}, {3, 2}, {4, 3}});
    int[] visited = new int[1];
    Natives.f(s, new int[] {1}, visited);
    check("f from 1", bits(6, 1, 2, 3), visited);
    int[] again = bits(6, 2);
    Natives.f(s, new int[] {4}, again);
    check("f stops at marked", bits(6, 2, 4, 3), again);
    int[] before0 = bits(6, 4);
    checkThrows("start 0", ASSERTION, () -> Natives.f(s, new int[] {1, 0, 5}, before0));
    check("marks before the bad start stay", bits(6, 1, 2, 3, 4), before0);
    checkThrows("start past n", ASSERTION, () -> Natives.f(s, new int[] {6}, new int[1]));
    checkThrows("null starts", ASSERTION, () -> Natives.f(s, null, new int[1]));
    checkThrows("bit set too short", ASSERTION, () -> Natives.f(s, new int[] {1}, new int[0]));

    int[] result = new int[1];
    Natives.f0m(s, new int[1], new int[] {1, 4}, result);
    check("f0m nothing excluded", ~bits(6, 1, 2, 3, 4)[0], result[0]);
    int[] kept = new int[1];
    Natives.f0m(s, bits(6, 2), new int[] {1}, kept);
    check("f0m 2 excluded", ~bits(6, 1)[0], kept[0]);
    int[] sliced = new int[1];
    Natives.f0o(s, new int[] {9, 2, 9}, 1, 2, new int[] {1}, sliced);
    check("f0o slice", kept[0], sliced[0]);
    checkThrows("f0o slice outside", ASSERTION, () -> Natives.f0o(s, new int[] {2}, 0, 2, new int[] {1}, new int[1]));
    checkThrows("f0o excluded outside", ASSERTION,
        () -> Natives.f0o(s, new int[] {7}, 0, 1, new int[] {1}, new int[1]));
    checkThrows("f0m null excluded", ASSERTION, () -> Natives.f0m(s, null, new int[] {1}, new int[1]));

    int[] strong = new int[1];
    // Object 2's slot 0 holds 3: the pair (3, 0) keeps slot 0 of 2 from being followed.
    Natives.fStrong(s, bits(6, 1), strong, new int[] {3, 0}, 0, 0);
    check("fStrong with a pair", bits(6, 1, 2), strong);
    int[] skipped = new int[1];
    Natives.fStrong(s, bits(6, 1), skipped, new int[0], 1, 0);
    check("fStrong skip slot", bits(6, 1), skipped);
    checkThrows("odd pairs", ASSERTION, () -> Natives.fStrong(s, bits(6, 1), new int[1], new int[3], 0, 0));
    Natives.deleteStorage(s);
  }

  private static void depths() throws IOException {
    long s = graph(4, new int[][] {{1, 3}, {3, 4}, {2, 4}});
    Natives.calculateDepthToGcRoot(s, new int[] {1, 2});
    int[] depths = new int[4];
    for (int i = 0; i < 4; i++) {
      depths[i] = Natives.getDepthToGcRootImpl(s, i + 1);
    }
    check("depths", new int[] {0, 0, 1, 1}, depths);
    checkThrows("root 0", ASSERTION, () -> Natives.calculateDepthToGcRoot(s, new int[] {0}));
    checkThrows("root past n", ASSERTION, () -> Natives.calculateDepthToGcRoot(s, new int[] {5}));
    checkThrows("null roots", ASSERTION, () -> Natives.calculateDepthToGcRoot(s, null));
    Natives.deleteStorage(s);
    newLog();
    long single = graph(1, new int[0][]);
    Natives.calculateDepthToGcRoot(single, new int[0]);
    checkLogged("no roots", newLog(), "depth_to_gc_roots: maxFrontSize: 0\n");
    Natives.deleteStorage(single);

    int[][] chain = new int[299][];
    for (int i = 1; i < 300; i++) {
      chain[i - 1] = new int[] {i, i + 1};
    }
    long c = graph(300, chain);
    Natives.calculateDepthToGcRoot(c, new int[] {1});
    check("chain statistics", "AL: 301 0 (0%)\nGEN: null\nDEPTHS: 301 46 (15%)\n", Natives.getStorageStatisticsImpl(c));
    check("depth 299", 299, Natives.getDepthToGcRootImpl(c, 300));
    Natives.deleteStorage(c);
  }

  private static void longFile() throws IOException {
    File file = new File(ourTemp, "longs.bin");
    ByteBuffer bytes = ByteBuffer.allocate(20).order(ByteOrder.LITTLE_ENDIAN);
    bytes.putLong(1).putLong(2).putInt(3);
    Files.write(file.toPath(), bytes.array());
    long[] values = new long[3];
    checkThrows("short file", "Read error: " + file.getPath(),
        () -> Natives.readLongArrayFromFile(file.getPath(), values));
    check("values read", new long[] {1, 2, 3}, values);
    long[] two = new long[2];
    Natives.readLongArrayFromFile(file.getPath(), two);
    check("longer file", new long[] {1, 2}, two);
    Natives.readLongArrayFromFile(new File(ourTemp, "longs.bin").getPath(), new long[0]);
    String missing = new File(ourTemp, "none.bin").getPath();
    checkThrows("missing file", "Failed to open file: " + missing,
        () -> Natives.readLongArrayFromFile(missing, new long[1]));
    checkThrows("null values", ASSERTION, () -> Natives.readLongArrayFromFile(file.getPath(), null));
  }

  /** Natives.dc run as the front end's Runnable does. */
  private static class DcRunnable implements Runnable {
    final String in;
    final String out;
    final String algorithm;
    int calls;
    int code = -1;

    DcRunnable(String in, String out, String algorithm) {
      this.in = in;
      this.out = out;
      this.algorithm = algorithm;
    }

    @Override
    public void run() {
      calls++;
      code = Natives.dc(in, out, algorithm, new File(ourTemp, "dc-temp").getPath());
    }
  }

  private static int[] dominatorsOf(long s, int... objects) {
    int[] result = new int[objects.length];
    for (int i = 0; i < objects.length; i++) {
      result[i] = Natives.getDominatorImpl(s, objects[i]);
    }
    return result;
  }

  private static void driver() throws IOException {
    File dcTemp = new File(ourTemp, "dc-temp");
    checkTrue("dc temp", dcTemp.mkdir());
    // Objects 3 -> 7 -> 9 -> 3 of n = 9, root 3.
    long s = graph(9, new int[][] {{3, 7}, {7, 9}, {9, 3}});
    int[] included = {648};
    int[] roots = {3};
    File in = new File(ourTemp, "in.bin");
    File out = new File(ourTemp, "out.idom");
    File idom = new File(ourTemp, "kept.idom");
    newLog();

    writeInts(idom, 0, 1, 1);
    DcRunnable kept = new DcRunnable(in.getPath(), out.getPath(), "snca");
    Natives.computeDominatorsImpl(in.getPath(), out.getPath(), idom.getPath(), kept, s, roots, included);
    check("kept result", new int[] {0, 3, 3}, dominatorsOf(s, 3, 7, 9));
    check("kept result: no runnable", 0, kept.calls);
    checkTrue("kept result: no input file", !in.exists());
    String log = newLog();
    checkLogged("kept result", log, "dc: reading existing file: " + idom.getPath() + " size=12\n");
    checkLogged("kept result", log, "dc: reading done\n");

    for (String algorithm : new String[] {"snca", "low_mem"}) {
      in.delete();
      DcRunnable fresh = new DcRunnable(in.getPath(), out.getPath(), algorithm);
      Natives.computeDominatorsImpl(in.getPath(), out.getPath(), new File(ourTemp, "none").getPath(), fresh, s, roots,
          included);
      check(algorithm + ": input file", new int[] {4, 1, 2, 1, 3, 0, 1, 1}, readInts(in));
      check(algorithm + ": code", 0, fresh.code);
      check(algorithm + ": dominators", new int[] {0, 3, 7}, dominatorsOf(s, 3, 7, 9));
      log = newLog();
      checkLogged(algorithm, log, "dc: runnable...\n");
      checkLogged(algorithm, log, "dc: end\n");
      check(algorithm + ": temporary directory", 0, dcTemp.list().length);
    }

    writeInts(idom, 0, 1, 4);
    DcRunnable anew = new DcRunnable(in.getPath(), out.getPath(), "snca");
    Natives.computeDominatorsImpl(in.getPath(), out.getPath(), idom.getPath(), anew, s, roots, included);
    check("bad kept file: recomputed", 1, anew.calls);
    check("bad kept file: dominators", new int[] {0, 3, 7}, dominatorsOf(s, 3, 7, 9));
    log = newLog();
    checkLogged("bad kept file", log, "NewDominatorSupport::read: error: bad input: 4\n");
    checkLogged("bad kept file", log, "dc: existing file cannot be read - let's create .idom anew\n");

    // A kept file of another included set has the wrong size.
    writeInts(idom, 0, 1);
    DcRunnable other = new DcRunnable(in.getPath(), out.getPath(), "snca");
    Natives.computeDominatorsImpl(in.getPath(), out.getPath(), idom.getPath(), other, s, roots, included);
    check("kept file of another set: recomputed", 1, other.calls);
    log = newLog();
    checkLogged("kept file of another set", log, "NewDominatorSupport::read: I/O error\n");
    checkLogged("kept file of another set", log, "NewDominatorSupport::read: error: file size 8, expected 12\n");

    // A directory as the kept file is no kept file.
    DcRunnable directory = new DcRunnable(in.getPath(), out.getPath(), "snca");
    Natives.computeDominatorsImpl(in.getPath(), out.getPath(), ourTemp.getPath(), directory, s, roots, included);
    check("directory as kept file: computed", 1, directory.calls);
    checkTrue("directory as kept file: not read", !newLog().contains("dc: reading existing file"));

    // Without roots nothing is reachable: the computation fails and so does the reading.
    DcRunnable rootless = new DcRunnable(in.getPath(), out.getPath(), "snca");
    checkThrows("no roots", "dc: read error",
        () -> Natives.computeDominatorsImpl(in.getPath(), out.getPath(), "", rootless, s, new int[0], included));
    check("no roots: code", 101, rootless.code);
    log = newLog();
    checkLogged("no roots", log, "  N=10 roots=0\n");
    checkLogged("no roots", log, "dc: read error\n");

    IllegalStateException boom = new IllegalStateException("boom");
    try {
      Natives.computeDominatorsImpl(in.getPath(), out.getPath(), "", () -> {
        throw boom;
      }, s, roots, included);
      ourFailures.add("throwing runnable: nothing thrown");
    } catch (IllegalStateException e) {
      checkTrue("throwing runnable: the same exception", e == boom);
    }
    log = newLog();
    checkLogged("throwing runnable", log, "dc: runnable: failed: java.lang.IllegalStateException: boom\n");
    checkTrue("throwing runnable: no reading", !log.contains("dc: reading...") && !log.contains("dc: end"));

    checkThrows("runnable without run()", "dc: run() not found",
        () -> Natives.computeDominatorsImpl(in.getPath(), out.getPath(), "", new Object(), s, roots, included));
    checkThrows("null runnable", ASSERTION,
        () -> Natives.computeDominatorsImpl(in.getPath(), out.getPath(), "", (Runnable) null, s, roots, included));
    checkThrows("root outside", ASSERTION,
        () -> Natives.computeDominatorsImpl(in.getPath(), out.getPath(), "", kept, s, new int[] {10}, included));
    checkThrows("included set too short", ASSERTION,
        () -> Natives.computeDominatorsImpl(in.getPath(), out.getPath(), "", kept, s, roots, new int[0]));
    String noDir = new File(ourTemp, "no/dir/in.bin").getPath();
    checkThrows("input not created", "dc: input file creation failed",
        () -> Natives.computeDominatorsImpl(noDir, out.getPath(), "", kept, s, roots, included));
    DcRunnable nothing = new DcRunnable(in.getPath(), out.getPath(), "none") {
      @Override
      public void run() {
        new File(out).delete();
      }
    };
    checkThrows("no output", "dc: read error",
        () -> Natives.computeDominatorsImpl(in.getPath(), out.getPath(), "", nothing, s, roots, included));
    newLog();

    check("dc: missing input", 2, Natives.dc(new File(ourTemp, "none").getPath(), out.getPath(), "snca", ""));
    check("dc: unknown algorithm", 7, Natives.dc(in.getPath(), out.getPath(), "SNCA", ""));
    checkLogged("dc", newLog(), "Natives_dc: return code 7\n");
    Natives.deleteStorage(s);
  }
}
