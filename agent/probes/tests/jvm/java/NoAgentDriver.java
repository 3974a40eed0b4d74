import com.tessaro.runtime.Callback;

/** Loads the agent's library without the agent and adds a probe path. */
public class NoAgentDriver {
  public static void main(String[] args) {
    System.load(args[0]);
    try {
      Callback.addProbePath("/nonexistent/probes");
      System.out.println("addProbePath: ok");
    } catch (RuntimeException e) {
      System.out.println("addProbePath: " + e);
    }
    System.out.println("alive");
  }
}
