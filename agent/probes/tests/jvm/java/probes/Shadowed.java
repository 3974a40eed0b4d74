package probes;

/** The program's own health probe, named like a profiler probe. */
public class Shadowed {
  public static boolean healthy() {
    return true;
  }
}
