import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;

interface I0 {
  int p = 1;
}

interface I1 extends I0 {
  int x = 2;
}

interface I2 extends I0 {
  int y = 3;
}

class C1 implements I1 {
  static int a;
  int b;
}

class C2 extends C1 implements I2 {
  static int q = 0x12345678;
  int r = 0x0BADF00D;
}

class Foo {
  int v;
}

/**
 * Holds a known heap (the layout example, an int array, an Object[] over
 * both and 10,000 Foo), prints "ready", waits for a line on stdin, then
 * captures a memory snapshot to each path of its arguments and prints
 * each result.
 */
public class HeapShapes {
  static String capture(String path) throws Exception {
    Method method = Class.forName("com.tessaro.runtime.Callback").getMethod("captureSnapshot", String.class,
        int.class, long.class);
    try {
      return "result: " + method.invoke(null, path, 0, 1L);
    } catch (InvocationTargetException e) {
      return "exception: " + e.getCause();
    }
  }

  public static void main(String[] args) throws Exception {
    C2 keep = new C2();
    keep.b = 7;
    int[] arr = {1, 2, 3};
    Object[] holder = {keep, null, arr};
    Foo[] foos = new Foo[10000];
    for (int i = 0; i < foos.length; i++) {
      foos[i] = new Foo();
      foos[i].v = i;
    }
    System.out.println("ready");
    System.out.flush();
    new BufferedReader(new InputStreamReader(System.in)).readLine();
    for (String path : args) {
      System.out.println(capture(path));
    }
    System.out.println("held " + holder.length + " " + foos.length + " " + keep.r);
  }
}
