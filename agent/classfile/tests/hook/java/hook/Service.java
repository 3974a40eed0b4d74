package hook;

/** A service found through ServiceLoader. */
public interface Service {
  String name();
}
