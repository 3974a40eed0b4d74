package demo;

public class Other {
  public int work() {
    return 2;
  }
}
