package pt;

public class Sub2 extends Sub implements Runnable {
    public void run() {
    }
}
