package probes;

/** Compiled with the probes, then left out of their directory. */
public class GoneBase {
}
