package optional;

/** Left out of the probe directory. */
public interface Listener {
  void heard(String key);
}
