package demo;

/** Loaded by a throw-away class loader, so that it can be unloaded. */
public class Loaded {
  public String toString() {
    return "loaded instance";
  }
}
