package plugin.common;

/** The value codec every plugin bundles: each plugin's loader defines a copy of its own. */
public class Codec {
  private final String prefix;

  public Codec(String prefix) {
    this.prefix = prefix;
  }

  public String encode(long value) {
    return prefix + Long.toHexString(value);
  }
}
