package host;

/** A position the host marks in its journal. */
public final class Marker {
  final int position;

  public Marker(int position) {
    this.position = position;
  }
}
