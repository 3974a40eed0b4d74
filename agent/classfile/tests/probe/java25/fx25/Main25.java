package fx25;

public class Main25 {
    public static void main(String[] args) {
        for (int x : new int[] {3, -1, 7}) {
            String result;
            try {
                Flex f = new Flex(x);
                result = "v=" + f.v + " base=" + f.base;
            } catch (RuntimeException e) {
                result = "threw " + e.getMessage();
            }
            System.out.print(P25.log);
            P25.log.setLength(0);
            System.out.println("Flex(" + x + ") " + result);
        }
    }
}
