package np;

// Found on the class path, but neither it nor its nested class is a probe.
public class Plain {
  public static void onEnter() {}

  public static class Inner {
    public static void onEnter() {}
  }
}
