package a;

import com.tessaro.probes.MethodPattern;

// Not a probe itself; its nested class is.
public class B {
  @MethodPattern("a.Target:run()")
  public static class C {
    public static void onEnter() {}
  }
}
