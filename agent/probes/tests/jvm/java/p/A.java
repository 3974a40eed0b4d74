package p;

import com.tessaro.probes.MethodPattern;

@MethodPattern("demo.Target:work()")
public class A {
  public static void onEnter() {
    demo.Hits.count++;
  }
}
