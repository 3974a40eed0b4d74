package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.ReturnValue;

/** Hands back what a get returns, and fails on empty values. */
@MethodPattern("app.Store:get(java.lang.String)")
public class ReturnThrows {
  public static byte[] onReturn(@ReturnValue byte[] value) {
    if (value != null && value.length == 0) throw new IllegalStateException("empty value");
    return value;
  }
}
