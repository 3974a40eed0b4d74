package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.Param;
import java.util.concurrent.atomic.AtomicLong;

/** Counts the tasks a plugin runs. */
@MethodPattern("plugin.Task:run(int)")
public class PluginProbe {
  static final AtomicLong RUNS = new AtomicLong();

  public static void onEnter(@Param(1) int value) {
    RUNS.incrementAndGet();
  }
}
