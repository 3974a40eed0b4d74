package probes;

import com.tessaro.probes.MethodPattern;

/** Its pattern matches no method of the program. */
@MethodPattern("app.Store:remove(java.lang.String)")
public class Nowhere {
  public static void onEnter() {
  }
}
