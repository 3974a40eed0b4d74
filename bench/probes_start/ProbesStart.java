import java.util.HashMap;
import java.util.Map;

/** Prints System.nanoTime() as main begins (the JVM's monotonic clock), then fills a map. */
public class ProbesStart {
  public static void main(String[] args) {
    System.out.println(System.nanoTime());
    Map<String, Integer> map = new HashMap<String, Integer>();
    for (int i = 0; i < 1000; i++) map.put("k" + i, i);
    if (map.size() != 1000) throw new IllegalStateException("lost puts");
  }
}
