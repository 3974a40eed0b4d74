package p;

import com.tessaro.probes.MethodPattern;

@MethodPattern("x.Y:foo()")
public class A {
  public static void onEnter() {}

  public static void onEnter(int ignored) {}
}
