package probes;

import com.tessaro.probes.DiscardThrownException;
import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.ReturnValue;
import com.tessaro.probes.ThrownException;

/** Stands in for a get's result, reusing both parameters, and fails on empty values. */
@MethodPattern("app.Store:get(java.lang.String)")
@DiscardThrownException
public class ExitAssigns {
  public static byte[] onExit(@ReturnValue byte[] value, @ThrownException Throwable thrown) {
    if (thrown != null) thrown = new IllegalStateException("rethrown", thrown);
    if (value != null && value.length == 0) value = null;
    if (value == null) throw new IllegalStateException("no value");
    return value;
  }
}
