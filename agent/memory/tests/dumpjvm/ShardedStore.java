import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.Function;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * An in-memory key-value store: a pool of workers fills its shards through
 * lambdas and streams, a codec interface of its own encodes the values, and
 * two plugins (the class LedgerPlugin, each defined by a loader of its own)
 * stay in use. Prints "ready" and its row count, then serves commands on
 * standard input: "snapshot <path>" captures a memory snapshot and prints
 * its result; "interfaces <file>" reads class names, one a line, and prints
 * how many it checked and each that is no interface; "end" ends it.
 */
public class ShardedStore {
  interface Codec<T> {
    String encode(T value);
  }

  static final class Row {
    final String key;
    final long[] values;

    Row(String key, long[] values) {
      this.key = key;
      this.values = values;
    }
  }

  static final class Shard {
    final int number;
    final Map<String, Row> rows = new ConcurrentHashMap<String, Row>();

    Shard(int number) {
      this.number = number;
    }
  }

  static final class PluginLoader extends ClassLoader {
    PluginLoader() {
      super(null);
    }

    Class<?> define(byte[] bytes) {
      return defineClass("LedgerPlugin", bytes, 0, bytes.length);
    }
  }

  static final List<Shard> SHARDS = new ArrayList<Shard>();
  static final List<Object> PLUGINS = new ArrayList<Object>();

  static byte[] pluginClass() throws IOException {
    try (InputStream in = ShardedStore.class.getResourceAsStream("/LedgerPlugin.class")) {
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      byte[] chunk = new byte[4096];
      for (int n; (n = in.read(chunk)) > 0;) out.write(chunk, 0, n);
      return out.toByteArray();
    }
  }

  static void checkInterfaces(String file) throws IOException {
    List<String> names = Files.readAllLines(Paths.get(file));
    ClassLoader loader = ShardedStore.class.getClassLoader();
    for (String name : names) {
      try {
        if (!Class.forName(name, false, loader).isInterface()) System.out.println("no interface: " + name);
      } catch (ClassNotFoundException e) {
        System.out.println("not found: " + name);
      }
    }
    System.out.println("checked " + names.size());
  }

  public static void main(String[] args) throws Exception {
    for (int i = 0; i < 4; i++) SHARDS.add(new Shard(i));
    final Codec<long[]> codec = values -> IntStream.range(0, values.length)
        .mapToObj(i -> Long.toHexString(values[i])).collect(Collectors.joining(":"));
    ExecutorService workers = Executors.newFixedThreadPool(3);
    List<Future<Integer>> loads = new ArrayList<Future<Integer>>();
    for (int batch = 0; batch < 12; batch++) {
      final int first = batch * 500;
      loads.add(workers.submit(() -> {
        int made = 0;
        for (int k = first; k < first + 500; k++) {
          Row row = new Row("key-" + k, new long[] {k, k * 31L, k ^ 0x5A5AL});
          SHARDS.get(k % SHARDS.size()).rows.put(row.key, row);
          made++;
        }
        return made;
      }));
    }
    int rows = 0;
    for (Future<Integer> load : loads) rows += load.get();
    workers.shutdown();
    Map<Integer, String> samples = SHARDS.stream().collect(Collectors.toMap(s -> s.number,
        s -> codec.encode(s.rows.values().stream().map(r -> r.values).findFirst().get()), (a, b) -> a,
        TreeMap::new));
    Function<Integer, Object> plugin = n -> {
      try {
        return new PluginLoader().define(pluginClass()).getDeclaredConstructor().newInstance();
      } catch (Exception e) {
        throw new IllegalStateException(e);
      }
    };
    PLUGINS.add(plugin.apply(1));
    PLUGINS.add(plugin.apply(2));

    System.out.println("ready " + rows + " " + samples.size() + " " + PLUGINS.size());
    System.out.flush();
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
    for (String line; (line = in.readLine()) != null && !line.equals("end");) {
      if (line.startsWith("snapshot ")) System.out.println(HeapShapes.capture(line.substring(9)));
      if (line.startsWith("interfaces ")) checkInterfaces(line.substring(11));
      System.out.flush();
    }
  }
}
