package probes;

import com.tessaro.probes.MethodPattern;

/** Every method of java.util and its subpackages; counts the calls in a plain field, touching nothing it probes. */
@MethodPattern("java.util.*:*(*)")
public class AllOfJavaUtil {
  static long calls;

  public static void onEnter() {
    calls++;
  }
}
