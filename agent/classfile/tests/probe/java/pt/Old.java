package pt;

// Straight-line code only: the test lowers its class file to version 48.
public class Old {
    public static String name() {
        return "old";
    }
}
