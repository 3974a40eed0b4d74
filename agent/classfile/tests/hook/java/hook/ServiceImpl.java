package hook;

/** The one provider of Service. */
public class ServiceImpl implements Service {
  @Override
  public String name() {
    return "impl";
  }
}
