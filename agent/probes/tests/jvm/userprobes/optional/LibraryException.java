package optional;

/** Left out of the probe directory, as an optional library's class can be. */
public class LibraryException extends Exception {
  public LibraryException(String message) {
    super(message);
  }
}
