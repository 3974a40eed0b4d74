package plugin;

import java.util.function.IntUnaryOperator;

/** A plugin's work item; the host sees it only through IntUnaryOperator. */
public class Task implements IntUnaryOperator {
  @Override
  public int applyAsInt(int value) {
    return run(value);
  }

  public int run(int value) {
    return value * 3 + 1;
  }
}
