package demo;

public class Hits {
  public static int count;
}
