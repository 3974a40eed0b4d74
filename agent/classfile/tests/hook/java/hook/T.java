package hook;

/** A traced method calling another, and a trivial one tracing skips. */
public class T {
  static int f(int x) {
    return g(x) + 1;
  }

  static int g(int x) {
    return x * 3 + id(x);
  }

  static int id(int x) {
    return x;
  }
}
