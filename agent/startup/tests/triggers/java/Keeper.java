/** Holds 1,000 live objects of class Kept until the JVM exits. */
public class Keeper {
  static Kept[] ourKept = new Kept[1000];

  public static void main(String[] args) {
    for (int i = 0; i < ourKept.length; i++) ourKept[i] = new Kept(i);
    System.out.println("kept " + ourKept.length);
  }
}

class Kept {
  final int value;

  Kept(int value) {
    this.value = value;
  }
}
