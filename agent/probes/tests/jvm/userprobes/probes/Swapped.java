package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.Param;

/** The version registered; a newer one with other callbacks replaces its JAR. */
@MethodPattern("app.Store:put(java.lang.String, byte[])")
public class Swapped {
  public static void onEnter(@Param(1) String key) {
  }
}
