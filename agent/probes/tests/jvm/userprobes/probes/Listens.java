package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.Param;
import optional.Listener;

/** Implements an interface that is not there. */
@MethodPattern("app.Store:put(java.lang.String, byte[])")
public class Listens implements Listener {
  public static void onEnter(@Param(1) String key) {
  }

  @Override
  public void heard(String key) {
  }
}
