package probes;

import com.tessaro.probes.MethodPattern;

/** The JDK's lambda forms, which the agent never retransforms: loaded before it starts, they stay as they are. */
@MethodPattern("java.lang.invoke.LambdaForm:*(*)")
public class LambdaForms {
  public static void onEnter() {
  }
}
