package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.Param;
import java.io.IOException;

/**
 * Fault injection: reads of documents whose name ends in 7 fail as an
 * unreadable file would, also through a method that declares Exception. Its
 * pattern also matches a method that declares no IOException, which it must
 * leave alone.
 */
@MethodPattern("app.Reader:*(java.lang.String)")
public class FaultInjector {
  public static void onEnter(@Param(1) String name) throws IOException {
    if (name.endsWith("7")) throw new IOException("injected fault: " + name);
  }
}
