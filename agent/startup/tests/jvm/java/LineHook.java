import java.lang.reflect.Field;
import sun.misc.Unsafe;

/**
 * Runs traced code, then calls the runtime's line hook with a token that is
 * the address of an int of its own: an installed hook writes the line there,
 * the shipped one leaves it 0. Prints "line slot N" and the work's sum.
 */
public class LineHook {
  static int work(int i) {
    return i * 3 + Integer.toString(i).length();
  }

  public static void main(String[] args) throws Exception {
    long sum = 0;
    for (int i = 0; i < 1000; i++) {
      sum += work(i);
    }
    Field field = Unsafe.class.getDeclaredField("theUnsafe");
    field.setAccessible(true);
    Unsafe unsafe = (Unsafe) field.get(null);
    long address = unsafe.allocateMemory(8);
    unsafe.putInt(address, 0);
    Class.forName("com.tessaro.runtime.Callback").getMethod("kpxMethodLine", int.class, long.class).invoke(null, 42,
        address);
    System.out.println("line slot " + unsafe.getInt(address));
    unsafe.freeMemory(address);
    System.out.println("sum " + sum);
  }
}
