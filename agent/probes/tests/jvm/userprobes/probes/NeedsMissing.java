package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.Param;

/** Needs a class that is not on the probe class path. */
@MethodPattern("app.Store:put(java.lang.String, byte[])")
public class NeedsMissing {
  public static void onEnter(@Param(1) String key) {
    Gone.touch(key);
  }
}
