import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;

/**
 * Keeps N new Foo objects made in makeFoos(), then captures a performance
 * snapshot to the path: "Allocator N P".
 */
public class Allocator {
  static class Foo {
    final int value;

    Foo(int value) {
      this.value = value;
    }
  }

  static Foo[] kept;

  static Foo[] makeFoos(int n) {
    Foo[] foos = new Foo[n];
    for (int i = 0; i < n; i++) {
      foos[i] = new Foo(i);
    }
    return foos;
  }

  public static void main(String[] args) throws Exception {
    kept = makeFoos(Integer.parseInt(args[0]));
    Method method = Class.forName("com.tessaro.runtime.Callback").getMethod("captureSnapshot", String.class,
        int.class, long.class);
    try {
      System.out.println("result: " + method.invoke(null, args[1], 0, 0L));
    } catch (InvocationTargetException e) {
      System.out.println("exception: " + e.getCause());
    }
    System.out.println("kept " + kept.length);
  }
}
