package plugin.beta;

import java.util.function.Supplier;

import plugin.common.Codec;

/**
 * A plugin that reserves slots for codecs it has not made yet: its copy of
 * Codec is loaded for the arrays, never used.
 */
public class BetaPlugin implements Supplier<String> {
  private final Codec[] slots = new Codec[8];
  private final Codec[][] grid = new Codec[2][3];
  private final long[][] counters = new long[3][4];

  @Override
  public String get() {
    counters[1][2]++;
    return slots.length + "x" + grid.length + "x" + grid[1].length + "/" + counters[1][2];
  }
}
