package optional;

/** An optional library the probes use when it is there. */
public class Library {
  public static void note(String key) throws LibraryException {
    if (key.isEmpty()) throw new LibraryException("empty key");
  }
}
