package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.Param;

/** Names a fifth parameter of a two-parameter method. */
@MethodPattern("app.Store:put(java.lang.String, byte[])")
public class Beyond {
  public static void onEnter(@Param(5) Object fifth) {
  }
}
