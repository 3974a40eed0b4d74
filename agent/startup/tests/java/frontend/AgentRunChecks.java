package frontend;

import com.tessaro.Natives;
import com.tessaro.runtime.Callback;
import java.io.ByteArrayOutputStream;
import java.io.InputStream;

/**
 * The same library loaded as the agent of this JVM (options
 * _socket_timeout_ms=1234,_no_http): the runtime natives answer from the
 * agent's options, and retransformClass hands back this class instrumented
 * (tracing and allocation are possible by default). Prints one line per failed check, exits 1
 * when there was one.
 */
public final class AgentRunChecks {
  private static boolean ourFailed;

  private AgentRunChecks() {
  }

  private static void check(String what, Object expected, Object actual) {
    if (expected == null ? actual != null : !expected.equals(actual)) {
      System.out.println("FAILED: " + what + ": expected <" + expected + "> but was <" + actual + ">");
      ourFailed = true;
    }
  }

  public static void main(String[] args) throws Exception {
    Natives.load(args[0]);
    check("_socket_timeout_ms", 1234L, Callback.dispatchLong("_socket_timeout_ms"));
    check("_tele_sample_threshold_ms", -1L, Callback.dispatchLong("_tele_sample_threshold_ms"));
    check("_no_http", 1L, Callback.dispatchLong("_no_http"));
    check("_no_gc_pause_counter", 0L, Callback.dispatchLong("_no_gc_pause_counter"));

    // A check of another line leaves the running agent's words alone.
    long status = Callback.getStatus();
    long capabilities = Callback.getCapabilities();
    check("validateStartupOptions", "", Natives.validateStartupOptions("disableall,sampling"));
    check("validateStartupOptions keeps the status", status, Callback.getStatus());
    check("validateStartupOptions keeps the capabilities", capabilities, Callback.getCapabilities());

    InputStream in = AgentRunChecks.class.getResourceAsStream("AgentRunChecks.class");
    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    byte[] buffer = new byte[4096];
    for (int n; (n = in.read(buffer)) > 0;) {
      bytes.write(buffer, 0, n);
    }
    byte[] instrumented = Natives.retransformClass("frontend/AgentRunChecks", bytes.toByteArray());
    check("retransformClass instruments the class", Boolean.TRUE, Boolean.valueOf(instrumented != null
        && instrumented.length > bytes.size() && (instrumented[0] & 0xFF) == 0xCA));
    System.out.println(ourFailed ? "checks failed" : "all checks passed");
    System.exit(ourFailed ? 1 : 0);
  }
}
