package q;

import com.tessaro.probes.MethodPattern;

/** Renamed to p.A by the driver: a probe class with two entry callbacks. */
@MethodPattern("demo.Target:work()")
public class A {
  public static void onEnter() {}

  public static void onEnter(int ignored) {}
}
