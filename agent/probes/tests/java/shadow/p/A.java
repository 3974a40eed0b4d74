package p;

import com.tessaro.probes.MethodPattern;

@MethodPattern("s.S:bar()")
public class A {
  public static void onEnter() {}
}
