package hook;

/** A static native bound by the test's JNI library; wrapped by the agent. */
public class N {
  static native int twice(int x);

  public static void main(String[] args) {
    System.load(args[0]);
    System.out.println(twice(21));
  }
}
