package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.ReturnValue;

/** A probe with a nested probe: naming both registers the nested one twice. */
@MethodPattern("app.Store:put(java.lang.String, byte[])")
public class Twice {
  public static void onEnter() {
  }

  @MethodPattern("app.Store:get(java.lang.String)")
  public static class Inner {
    public static void onReturn(@ReturnValue byte[] value) {
    }
  }
}
