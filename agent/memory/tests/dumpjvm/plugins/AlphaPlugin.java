package plugin.alpha;

import java.util.Arrays;
import java.util.function.Supplier;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

import plugin.common.Codec;

/** A plugin that encodes with a row of codecs and keeps a table of them, by row. */
public class AlphaPlugin implements Supplier<String> {
  private final Codec[] codecs =
      IntStream.range(0, 4).mapToObj(i -> new Codec("a" + i + ":")).toArray(Codec[]::new);
  private final Codec[][] table = {codecs, Arrays.copyOf(codecs, 2)};
  private final AlphaPlugin[] peers = new AlphaPlugin[1];

  @Override
  public String get() {
    peers[0] = this;
    return Arrays.stream(table).map(row -> row[row.length - 1].encode(row.length))
        .collect(Collectors.joining(","));
  }
}
