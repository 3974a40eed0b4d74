import java.io.BufferedReader;
import java.io.InputStreamReader;

/** Runs until a line arrives on standard input: a JVM to attach to. */
public class Waiter {
  public static void main(String[] args) throws Exception {
    System.out.println("ready");
    System.out.flush();
    new BufferedReader(new InputStreamReader(System.in)).readLine();
    System.out.println("done");
  }
}
