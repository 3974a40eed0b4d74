package demo;

public class Target {
  public int work() {
    return 42;
  }
}
