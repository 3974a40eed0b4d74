package probes;

import com.tessaro.probes.MethodPattern;

/** Shares its name with a class of the program. */
@MethodPattern("app.Store:put(java.lang.String, byte[])")
public class Shadowed {
  public static void onEnter() {
  }
}
