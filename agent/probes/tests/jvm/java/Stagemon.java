import com.tessaro.runtime.Callback;

/** Asks the agent for a child JVM's environment and switches JAVA_TOOL_OPTIONS. */
public class Stagemon {
  public static void main(String[] args) {
    String[] values = (String[]) Callback.dispatchNullable("d_sg_env_keys_and_values", null);
    System.out.println("count=" + values.length);
    for (String value : values) System.out.println(value);
    System.out.println("with=" + Callback.dispatchNullable("d_setJavaToolOptionsWithAgent", null));
    System.out.println("without=" + Callback.dispatchNullable("d_setJavaToolOptionsWithoutAgent", null));
  }
}
