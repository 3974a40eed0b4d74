package hook;

/** A traced method calling a trivial one. */
public class T {
  static int f(int x) {
    int s = 0;
    for (int i = 0; i < x; i++) {
      s += id(i);
    }
    return s;
  }

  static int id(int x) {
    return x;
  }
}
