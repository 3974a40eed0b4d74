package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.Param;

/** The newer version, written over the JAR while the program runs. */
@MethodPattern("app.Store:put(java.lang.String, byte[])")
public class Swapped {
  public static void onEnter(@Param(1) String key, @Param(2) byte[] value) {
  }

  public static void onExit() {
  }
}
