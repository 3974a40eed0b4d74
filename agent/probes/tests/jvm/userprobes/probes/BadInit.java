package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.Param;
import java.util.Map;

/** Its static initialiser fails, so every later use of the class would too. */
@MethodPattern("app.Store:put(java.lang.String, byte[])")
public class BadInit {
  static final Map<String, Integer> SEEN = makeMap();

  static Map<String, Integer> makeMap() {
    throw new UnsupportedOperationException("no map today");
  }

  public static void onEnter(@Param(1) String key) {
    SEEN.put(key, 1);
  }
}
