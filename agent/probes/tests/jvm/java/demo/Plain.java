package demo;

/** A class without probe annotations. */
public class Plain {
  public static void run() {}
}
