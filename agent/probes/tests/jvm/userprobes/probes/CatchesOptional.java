package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.Param;
import optional.Library;
import optional.LibraryException;

/** Catches the exception of a library that is not there. */
@MethodPattern("app.Store:put(java.lang.String, byte[])")
public class CatchesOptional {
  public static void onEnter(@Param(1) String key) {
    try {
      Library.note(key);
    } catch (LibraryException e) {
      // The library is optional.
    }
  }
}
