import com.tessaro.runtime.Callback;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.WeakHashMap;

/**
 * In one JVM under the agent: object-map put plus get through the natives
 * against a synchronized WeakHashMap on the same objects, from 1 and 8
 * threads; loading generated classes with the Class Loading probe on
 * against off, rounds interleaved; and a CPU start and stop with 20 probes in
 * mode Auto against the same with them On. Prints medians and ratios.
 */
public class ProbesLive {
  static final int OBJECTS = 20000;
  static final int CLASSES = 10000;
  static final String PROBE = "com.tessaro.probes.builtin.ClassLoading";
  static final String TABLE = "Class Loading";

  interface Work {
    void run(Object[] objects, int from, int to);
  }

  static long timed(final Work work, final Object[] objects, int threads) throws Exception {
    Thread[] workers = new Thread[threads];
    final int share = objects.length / threads;
    long start = System.nanoTime();
    for (int t = 0; t < threads; t++) {
      final int from = t * share;
      workers[t] = new Thread(() -> work.run(objects, from, from + share));
      workers[t].start();
    }
    for (Thread worker : workers) worker.join();
    return System.nanoTime() - start;
  }

  static double median(List<Long> values) {
    Collections.sort(values);
    return values.get(values.size() / 2) / 1e6;
  }

  static void objectMaps(int threads, int rounds) throws Exception {
    Object[] objects = new Object[OBJECTS];
    for (int i = 0; i < objects.length; i++) objects[i] = new Object();
    List<Long> ours = new ArrayList<Long>();
    List<Long> peer = new ArrayList<Long>();
    for (int r = 0; r < rounds; r++) {
      final long map = Callback.createObjectMap();
      ours.add(timed((o, from, to) -> {
        for (int i = from; i < to; i++) {
          Callback.objectMapPut(map, o[i], -(i + 1), false, 0);
          if (Callback.objectMapGet(map, o[i]) != -(i + 1)) throw new IllegalStateException("lost entry");
        }
      }, objects, threads));
      Callback.deleteObjectMap(map);
      final Map<Object, Integer> weak = Collections.synchronizedMap(new WeakHashMap<Object, Integer>());
      peer.add(timed((o, from, to) -> {
        for (int i = from; i < to; i++) {
          weak.put(o[i], -(i + 1));
          if (weak.get(o[i]) != -(i + 1)) throw new IllegalStateException("lost entry");
        }
      }, objects, threads));
    }
    double a = median(ours);
    double b = median(peer);
    System.out.printf("objectMap put+get, %d thread(s), %d objects: native %.2f ms, synchronized WeakHashMap %.2f ms, ratio %.2f (target <= 4)%n",
        threads, OBJECTS, a, b, a / b);
  }

  // A class file of an empty public class gen/C<index> extending Object.
  static byte[] classBytes(int index) {
    byte[] name = ("gen/C" + index).getBytes();
    byte[] object = "java/lang/Object".getBytes();
    java.io.ByteArrayOutputStream bytes = new java.io.ByteArrayOutputStream();
    java.io.DataOutputStream out = new java.io.DataOutputStream(bytes);
    try {
      out.writeInt(0xCAFEBABE);
      out.writeShort(0);
      out.writeShort(52);
      out.writeShort(5);
      out.writeByte(1);
      out.writeShort(name.length);
      out.write(name);
      out.writeByte(7);
      out.writeShort(1);
      out.writeByte(1);
      out.writeShort(object.length);
      out.write(object);
      out.writeByte(7);
      out.writeShort(3);
      out.writeShort(0x21);
      out.writeShort(2);
      out.writeShort(4);
      out.writeShort(0);
      out.writeShort(0);
      out.writeShort(0);
      out.writeShort(0);
    } catch (java.io.IOException e) {
      throw new RuntimeException(e);
    }
    return bytes.toByteArray();
  }

  static class Loader extends ClassLoader {
    Loader() {
      super(null);
    }

    Class<?> define(int index, byte[] bytes) throws Exception {
      Class<?> c = defineClass("gen.C" + index, bytes, 0, bytes.length);
      Class.forName(c.getName(), true, this);
      return c;
    }
  }

  static final ThreadMXBean THREADS = ManagementFactory.getThreadMXBean();

  // Wall time, and the loading thread's CPU time alongside: the latter is
  // what the probe itself costs, without the time the machine's other work
  // takes from the thread.
  static long loadClasses(byte[][] classes, List<Long> cpu) throws Exception {
    long cpuStart = THREADS.getCurrentThreadCpuTime();
    long start = System.nanoTime();
    Loader loader = new Loader();
    for (int i = 0; i < classes.length; i++) loader.define(i, classes[i]);
    long wall = System.nanoTime() - start;
    if (cpu != null) cpu.add(THREADS.getCurrentThreadCpuTime() - cpuStart);
    return wall;
  }

  static void classLoading(int rounds) throws Exception {
    byte[][] classes = new byte[CLASSES][];
    for (int i = 0; i < CLASSES; i++) classes[i] = classBytes(i);
    List<Long> on = new ArrayList<Long>();
    List<Long> off = new ArrayList<Long>();
    List<Long> onCpu = new ArrayList<Long>();
    List<Long> offCpu = new ArrayList<Long>();
    // Wall times by position after the last collection: [on first, on
    // second, off first, off second]. The first round after a collection
    // pays for what it freed, so the pooled medians mix two kinds of
    // rounds; these show each kind against its like.
    List<List<Long>> byPosition = new ArrayList<List<Long>>();
    for (int k = 0; k < 4; k++) byPosition.add(new ArrayList<Long>());
    // Warm-up in both modes, so that neither pays for compiling the loading
    // path or for growing the agent's tables.
    for (int r = 0; r < 4; r++) {
      Callback.setProbeActivityModes(new String[] {PROBE}, new int[] {r % 2 == 0 ? 1 : 0});
      Callback.clearEventTables(TABLE);
      loadClasses(classes, null);
      collect();
    }
    // Which of the two goes first alternates: the first one after a
    // collection pays for the classes it freed.
    for (int r = 0; r < 2 * rounds; r++) {
      boolean probeOn = (r % 4 == 0) || (r % 4 == 3);
      Callback.setProbeActivityModes(new String[] {PROBE}, new int[] {probeOn ? 1 : 0});
      // Every round starts below the table's row limit: at the limit the
      // probe records nothing and the round would time the refusal only.
      Callback.clearEventTables(TABLE);
      long wall = loadClasses(classes, probeOn ? onCpu : offCpu);
      (probeOn ? on : off).add(wall);
      byPosition.get((probeOn ? 0 : 2) + r % 2).add(wall);
      if (r % 2 == 1) collect();
    }
    double a = median(on);
    double b = median(off);
    double c = median(onCpu);
    double d = median(offCpu);
    System.out.printf("loading %d generated classes: Class Loading probe on %.2f ms, off %.2f ms, ratio %.3f (target <= 1.1);"
        + " loading thread's CPU time: on %.2f ms, off %.2f ms, ratio %.3f%n", CLASSES, a, b, a / b, c, d, c / d);
    double onFirst = median(byPosition.get(0));
    double onSecond = median(byPosition.get(1));
    double offFirst = median(byPosition.get(2));
    double offSecond = median(byPosition.get(3));
    System.out.printf("  by position after a collection: first round on %.2f ms, off %.2f ms, ratio %.3f;"
        + " second round on %.2f ms, off %.2f ms, ratio %.3f%n", onFirst, offFirst, onFirst / offFirst, onSecond,
        offSecond, onSecond / offSecond);
  }

  // Frees the loaded classes; their "unloaded" rows are written at the
  // telemetry point.
  static void collect() {
    System.gc();
    Callback.storeTelemetryRecord(new int[0], new int[12], new int[0], new int[0]);
  }

  static final int AUTO_PROBES = 20;
  static final int LOADED_FOR_CPU_START = 5000;

  // A CPU start and stop with probes in mode Auto retransform the probe
  // classes (a pass over every loaded class); with the same probes On they
  // do not. Rounds alternate the two.
  static void cpuStartWithAutoProbes(int rounds) throws Exception {
    Loader loader = new Loader();
    for (int i = 0; i < LOADED_FOR_CPU_START; i++) loader.define(i, classBytes(i));
    String[] names = new String[AUTO_PROBES];
    int[] auto = new int[AUTO_PROBES];
    int[] on = new int[AUTO_PROBES];
    for (int p = 0; p < AUTO_PROBES; p++) {
      names[p] = "com.tessaro.probes.triggers.MethodListenerProbe_B" + p;
      byte[] bytes = Callback.patchTemplateClass(new String[] {
          "MethodListenerProbe", "MethodListenerProbe_B" + p,
          "$$METHOD_PATTERN$$", "bench.Absent" + p + ":work()",
          "$$INSTANCE_OF$$", "",
          "$$ON_ENTER_VOID_NO_PARAMS$$", "onEnter"});
      String error = Callback.registerProbesByBytecode(new byte[][] {bytes, null}, true, true);
      if (error != null) throw new IllegalStateException(error);
      auto[p] = 2;
      on[p] = 1;
    }
    int loaded = ManagementFactory.getClassLoadingMXBean().getLoadedClassCount();
    List<Long> autoStart = new ArrayList<Long>();
    List<Long> autoStop = new ArrayList<Long>();
    List<Long> onStart = new ArrayList<Long>();
    List<Long> onStop = new ArrayList<Long>();
    for (int r = 0; r < 2 * rounds + 2; r++) {
      boolean isAuto = r % 2 == 0;
      Callback.setProbeActivityModes(names, isAuto ? auto : on);
      long start = System.nanoTime();
      String error = Callback.startCpuProfiling(4, null);
      long started = System.nanoTime();
      if (error != null) throw new IllegalStateException(error);
      Callback.stopCpuProfiling(false);
      long stopped = System.nanoTime();
      // The first round of each is warm-up.
      if (r < 2) continue;
      (isAuto ? autoStart : onStart).add(started - start);
      (isAuto ? autoStop : onStop).add(stopped - started);
    }
    System.out.printf("CPU start with %d probes over %d loaded classes: Auto %.2f ms, On %.2f ms;"
        + " stop: Auto %.2f ms, On %.2f ms%n", AUTO_PROBES, loaded, median(autoStart), median(onStart),
        median(autoStop), median(onStop));
    // The classes stay loaded through every round.
    java.lang.ref.Reference.reachabilityFence(loader);
  }

  public static void main(String[] args) throws Exception {
    int rounds = args.length > 0 ? Integer.parseInt(args[0]) : 21;
    objectMaps(1, rounds);
    objectMaps(8, rounds);
    classLoading(rounds);
    cpuStartWithAutoProbes(rounds);
  }
}
