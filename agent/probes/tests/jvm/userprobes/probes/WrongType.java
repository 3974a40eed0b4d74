package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.Param;

/** Takes the String key as an Integer: it would only ever get null. */
@MethodPattern("app.Store:put(java.lang.String, byte[])")
public class WrongType {
  public static void onEnter(@Param(1) Integer key) {
  }
}
