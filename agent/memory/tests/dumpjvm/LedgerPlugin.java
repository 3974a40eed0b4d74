/** The plugin ReflectiveLedger defines again and again, each time in a loader of its own. */
public class LedgerPlugin {
  public int weight = 7;

  @Override
  public int hashCode() {
    return weight;
  }
}
