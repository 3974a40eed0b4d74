package demo;

public class Solo {
  public int work() {
    return 3;
  }
}
