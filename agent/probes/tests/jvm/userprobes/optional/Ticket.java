package optional;

/** Left out of the probe directory. */
public class Ticket {
  public final String key;

  public Ticket(String key) {
    this.key = key;
  }
}
