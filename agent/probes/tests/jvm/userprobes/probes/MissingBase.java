package probes;

import com.tessaro.probes.MethodPattern;

/** Extends a class that is not there. */
@MethodPattern("app.Store:put(java.lang.String, byte[])")
public class MissingBase extends GoneBase {
  public static void onEnter() {
  }
}
