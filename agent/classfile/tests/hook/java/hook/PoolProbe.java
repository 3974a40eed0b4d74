package hook;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.OnEnterResult;

/**
 * Wraps PoolFull.take in a catch-all handler (onExit). The entry result's new local
 * makes the handler's frame a full one, which lists take's parameters.
 */
@MethodPattern("PoolFull:take(*)")
public class PoolProbe {
  public static int onEnter() {
    return 7;
  }

  public static void onExit(@OnEnterResult int entered) {
  }
}
