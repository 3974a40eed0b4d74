package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.OnEnterResult;
import com.tessaro.probes.Param;

/** Fails on some keys, from every pool thread at once. */
@MethodPattern("app.Store:put(java.lang.String, byte[])")
public class Throwing {
  public static int onEnter(@Param(1) String key) {
    if (key.endsWith("7")) throw new IllegalStateException("no sevens: " + key);
    return key.length();
  }

  public static void onExit(@OnEnterResult int length) {
    if (length < 0) throw new IllegalStateException("negative length");
  }
}
