package probes;

import com.tessaro.probes.DiscardThrownException;
import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.ReturnValue;
import com.tessaro.probes.ThrownException;

/** Hands back the value a get returns, and fails on values of seven bytes. */
@MethodPattern("app.Store:get(java.lang.String)")
@DiscardThrownException
public class ExitThrows {
  public static byte[] onExit(@ReturnValue byte[] value, @ThrownException Throwable thrown) {
    if (value != null && value.length == 7) throw new IllegalArgumentException("seven bytes");
    return value;
  }
}
