package pt;

public class Base {
    public int id() {
        return 1;
    }
}
