package probes;

import com.tessaro.probes.MethodPattern;

/** Counts HashMap puts in a plain field: it calls nothing it probes. */
@MethodPattern("java.util.HashMap:put(*)")
public class HashMapPuts {
  static long puts;

  public static void onEnter() {
    puts++;
  }
}
