package hook;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.List;
import java.util.ServiceLoader;
import java.util.function.Function;

/** Java constructs the instrumentation must keep working; prints one line per check. */
public class Program {
  enum Color { RED, GREEN, BLUE }

  static class A {
    final String text;

    A(Object b, int c) {
      text = b + ":" + c;
    }
  }

  static class B {
    @Override
    public String toString() {
      return "B";
    }
  }

  static class Sub extends A {
    Sub(boolean flag, long x, double y) {
      super(flag ? new B() : "none", flag ? (int) x : (int) y);
    }
  }

  private static final Object LOCK = new Object();
  private static int ourCounter;

  static long mix(long a, double b, int c, long d) {
    return a + (long) b + c + d;
  }

  static String tryCatchFinally(int n) {
    StringBuilder sb = new StringBuilder();
    try {
      sb.append("try");
      if (n > 0) {
        throw new IllegalStateException("n=" + n);
      }
    } catch (IllegalStateException e) {
      sb.append("/catch ").append(e.getMessage());
      return sb.toString();
    } finally {
      sb.append("/finally");
    }
    return sb.toString();
  }

  static int locked(int n) {
    synchronized (LOCK) {
      ourCounter += n;
      return ourCounter;
    }
  }

  static String stringSwitch(String s) {
    switch (s) {
      case "one":
        return "1";
      case "two":
        return "2";
      default:
        return "?";
    }
  }

  static int enumSwitch(Color c) {
    switch (c) {
      case RED:
        return 10;
      case GREEN:
        return 20;
      default:
        return 30;
    }
  }

  static int id(int x) {
    return x;
  }

  public static void main(String[] args) throws Throwable {
    System.out.println(tryCatchFinally(0) + " | " + tryCatchFinally(3));
    System.out.println("locked " + locked(2) + " " + locked(3));
    boolean c = args.length == 0;
    A a = new A(new B(), c ? id(7) : id(8));
    System.out.println("new A " + a.text + " sub " + new Sub(true, 5L, 2.5).text + " " + new Sub(false, 5L, 2.5).text);
    System.out.println("mix " + mix(1L, 2.75, 3, 4L));
    System.out.println("switch " + stringSwitch("two") + stringSwitch("x") + " " + enumSwitch(Color.GREEN)
        + enumSwitch(Color.BLUE));
    Function<Integer, Integer> twice = x -> x * 2;
    List<Integer> list = new ArrayList<>();
    for (int i = 0; i < 5; i++) {
      list.add(twice.apply(i));
    }
    list.removeIf(x -> x % 4 == 0);
    System.out.println("lambda " + list);
    int[][][] cube = new int[2][3][4];
    cube[1][2][3] = 9;
    long[][] grid = new long[3][];
    grid[2] = new long[] {1L, 2L};
    System.out.println("arrays " + cube[1][2][3] + " " + cube[0].length + " " + grid[2][1]);
    Method m = Program.class.getDeclaredMethod("id", int.class);
    System.out.println("reflection " + m.invoke(null, 41));
    Class<?> loaded = Class.forName("hook.Program$B");
    System.out.println("forName " + loaded.getDeclaredConstructor().newInstance());
    MethodHandle h = MethodHandles.lookup().findStatic(Program.class, "mix",
        MethodType.methodType(long.class, long.class, double.class, int.class, long.class));
    System.out.println("handle " + (long) h.invokeExact(10L, 0.5, 1, 2L));
    StringBuilder services = new StringBuilder();
    for (Service s : ServiceLoader.load(Service.class)) {
      services.append(s.name());
    }
    System.out.println("services " + services);
    System.out.println("T " + T.f(5));
  }
}
