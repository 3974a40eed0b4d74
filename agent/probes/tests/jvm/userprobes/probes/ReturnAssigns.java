package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.ReturnValue;

/** Hands back what a get returns, reusing its parameter, and fails on empty values. */
@MethodPattern("app.Store:get(java.lang.String)")
public class ReturnAssigns {
  public static byte[] onReturn(@ReturnValue byte[] value) {
    if (value != null && value.length == 0) value = null;
    if (value == null) throw new IllegalStateException("no value");
    return value;
  }
}
