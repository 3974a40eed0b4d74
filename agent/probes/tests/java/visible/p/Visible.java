package p;

import com.tessaro.probes.MethodPattern;

@MethodPattern("x.Y:foo()")
public class Visible {
  public static void onEnter() {}
}
