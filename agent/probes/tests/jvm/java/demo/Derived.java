package demo;

public class Derived extends Base {
  public int work() {
    return 1;
  }
}
