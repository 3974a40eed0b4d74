package hook;

/** Defines classes from bytes that are no class: the JVM must refuse them as it would without the agent. */
public class Junk extends ClassLoader {
  public static void main(String[] args) {
    try {
      new Junk().defineClass("p.Junk", new byte[] {1, 2, 3}, 0, 3);
      System.out.println("defined");
    } catch (ClassFormatError e) {
      System.out.println("ClassFormatError");
    }
    try {
      byte[] truncated = {(byte) 0xCA, (byte) 0xFE, (byte) 0xBA, (byte) 0xBE, 0, 0, 0, 52, 0, 9};
      new Junk().defineClass("p.Cut", truncated, 0, truncated.length);
      System.out.println("defined");
    } catch (ClassFormatError e) {
      System.out.println("ClassFormatError");
    }
  }
}
