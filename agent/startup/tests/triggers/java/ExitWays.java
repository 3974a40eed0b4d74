/** Ends in the way its argument names: end of main, System.exit(7), an uncaught exception, or after 3.5 s. */
public class ExitWays {
  public static void main(String[] args) throws Exception {
    System.out.println("main ran");
    String way = args.length > 0 ? args[0] : "end";
    if (way.equals("exit")) System.exit(7);
    if (way.equals("throw")) throw new IllegalStateException("thrown from main");
    if (way.equals("sleep")) Thread.sleep(3500);
  }
}
