import java.io.BufferedReader;
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.InputStreamReader;
import java.io.ObjectInputStream;
import java.io.ObjectOutputStream;
import java.io.Serializable;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Array;
import java.lang.reflect.Field;
import java.lang.reflect.InvocationTargetException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.function.Supplier;
import java.util.stream.Collectors;
import java.util.stream.IntStream;
import java.util.stream.Stream;

/**
 * Makes objects in every way a program does and keeps count of them:
 * "AllocationRows P N how". how "wait" reads a line from standard input
 * after "ready" (an agent attaches in between); "now" goes on at once;
 * "each" makes the record-each loops only. Every object is kept until the
 * end. The system property kpx.alloc.native names the JNI library, whose
 * native thread is named "native-maker". The program prints "count Class n" for each class it counts, then
 * captures a performance snapshot to P.
 */
public class AllocationRows {
  static final class Plain {}

  static final class SupplierMade {}

  static final class Keyed {
    final Integer key;

    Keyed(Integer key) {
      this.key = key;
    }
  }

  static final class Mapped {
    final int value;

    Mapped(int value) {
      this.value = value;
    }
  }

  static final class Bag<T> extends ArrayList<T> {}

  static final class LambdaMade {}

  static final class Handled {}

  static final class Reflected {
    public Reflected() {}
  }

  static final class Cloned implements Cloneable {
    int value;

    @Override
    public Cloned clone() {
      try {
        return (Cloned) super.clone();
      } catch (CloneNotSupportedException e) {
        throw new AssertionError(e);
      }
    }
  }

  enum Color { RED, GREEN, BLUE }

  static final class Listed {}

  static final class Copied {}

  static final class Instanced {}

  static final class Cell {}

  static final class UnsafeMade {}

  static final class JniMade {}

  static final class NativeThreadMade {}

  static native boolean makeThroughJni(Class<?> made, Object[] into);

  static native boolean makeInNativeThread(Class<?> made, Object[] into);

  static final class Serial implements Serializable {
    private static final long serialVersionUID = 1L;
    final int value;

    Serial(int value) {
      this.value = value;
    }
  }

  // Two and five classes made in one pass of a loop.
  static final class Bid {}

  static final class Ask {}

  static final class Order {}

  static final class Trade {}

  static final class Quote {}

  static final class Level {}

  static final class Book {}

  static final class Slot {}

  static final Map<String, Long> COUNTS = new LinkedHashMap<>();
  static final List<Object> KEPT = new ArrayList<>();

  static void count(String name, long n) {
    COUNTS.merge(name, n, Long::sum);
  }

  static Object[] keep(Object[] objects) {
    KEPT.add(objects);
    return objects;
  }

  static void programClasses(int n) throws Throwable {
    Object[] plain = keep(new Object[n]);
    for (int i = 0; i < n; i++) {
      plain[i] = new Plain();
    }
    count("Plain", n);

    Supplier<SupplierMade> supplier = SupplierMade::new;
    Object[] supplied = keep(new Object[n]);
    for (int i = 0; i < n; i++) {
      supplied[i] = supplier.get();
    }
    count("SupplierMade", n);

    Supplier<LambdaMade> lambda = () -> new LambdaMade();
    Object[] lambdas = keep(new Object[n]);
    for (int i = 0; i < n; i++) {
      lambdas[i] = lambda.get();
    }
    count("LambdaMade", n);

    KEPT.add(IntStream.range(0, n).mapToObj(Mapped::new).toArray(Mapped[]::new));
    count("Mapped", n);

    Object[] bags = keep(new Object[n]);
    for (int i = 0; i < n; i++) {
      bags[i] = Stream.of("bag").collect(Collectors.toCollection(Bag::new));
    }
    count("Bag", n);

    MethodHandle constructor = MethodHandles.lookup().findConstructor(Handled.class, MethodType.methodType(void.class));
    Object[] handled = keep(new Object[n]);
    for (int i = 0; i < n; i++) {
      handled[i] = (Handled) constructor.invokeExact();
    }
    count("Handled", n);

    Object[] reflected = keep(new Object[n]);
    for (int i = 0; i < n; i++) {
      reflected[i] = Reflected.class.getDeclaredConstructor().newInstance();
    }
    count("Reflected", n);

    Cloned original = new Cloned();
    Object[] clones = keep(new Object[10 * n]);
    for (int i = 0; i < clones.length; i++) {
      clones[i] = original.clone();
    }
    count("Cloned", 10 * n + 1);

    Object[] values = keep(new Object[n]);
    for (int i = 0; i < n; i++) {
      values[i] = Color.values();
    }
    // The enum keeps one array of its own.
    count("Color[]", n + 1L);

    List<Listed> list = new ArrayList<>(Arrays.asList(new Listed(), new Listed()));
    count("Listed", 2);
    Object[] listed = keep(new Object[n]);
    for (int i = 0; i < n; i++) {
      listed[i] = list.toArray(new Listed[0]);
    }
    count("Listed[]", 2L * n + 1);

    Copied[] source = {new Copied()};
    count("Copied", 1);
    Object[] copies = keep(new Object[n]);
    for (int i = 0; i < n; i++) {
      copies[i] = Arrays.copyOf(source, 2);
    }
    count("Copied[]", n + 1);

    Object[] instanced = keep(new Object[n]);
    for (int i = 0; i < n; i++) {
      instanced[i] = Array.newInstance(Instanced.class, 2);
    }
    count("Instanced[]", n);

    KEPT.add(new Cell[n][3]);
    count("Cell[][]", 1);
    count("Cell[]", n);

    Field theUnsafe = Class.forName("sun.misc.Unsafe").getDeclaredField("theUnsafe");
    theUnsafe.setAccessible(true);
    sun.misc.Unsafe unsafe = (sun.misc.Unsafe) theUnsafe.get(null);
    Object[] unsafeMade = keep(new Object[n]);
    for (int i = 0; i < n; i++) {
      unsafeMade[i] = unsafe.allocateInstance(UnsafeMade.class);
    }
    count("UnsafeMade", n);

    // A stream makes many objects of its own for each one it reads.
    Serial[] serials = new Serial[n / 4];
    for (int i = 0; i < serials.length; i++) {
      serials[i] = new Serial(i);
    }
    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    try (ObjectOutputStream out = new ObjectOutputStream(bytes)) {
      out.writeObject(serials);
    }
    try (ObjectInputStream in = new ObjectInputStream(new ByteArrayInputStream(bytes.toByteArray()))) {
      KEPT.add(in.readObject());
    }
    KEPT.add(serials);
    count("Serial", 2L * serials.length);

    System.load(System.getProperty("kpx.alloc.native"));
    if (!makeThroughJni(JniMade.class, keep(new Object[n]))) {
      throw new IllegalStateException("JNI failed");
    }
    count("JniMade", n);
    if (!makeInNativeThread(NativeThreadMade.class, keep(new Object[n]))) {
      throw new IllegalStateException("the native thread failed");
    }
    count("NativeThreadMade", n);
  }

  // Classes that the JDK's own code makes for the program.
  static void jdkClasses(int n) {
    Integer[] boxed = new Integer[n];
    for (int i = 0; i < n; i++) {
      boxed[i] = 1000 + i;
    }
    KEPT.add(boxed);
    count("java.lang.Integer", n);

    Long[] longs = new Long[n];
    for (int i = 0; i < n; i++) {
      longs[i] = 1000L + i;
    }
    KEPT.add(longs);
    count("java.lang.Long", n);

    Map<Integer, Keyed> map = new HashMap<>();
    for (int i = 0; i < n; i++) {
      map.computeIfAbsent(boxed[i], Keyed::new);
    }
    KEPT.add(map);
    count("Keyed", n);
    count("java.util.HashMap$Node", n);

    // The JDK makes a few thousand strings of its own meanwhile.
    String[] strings = new String[8 * n];
    for (int i = 0; i < strings.length; i++) {
      strings[i] = Integer.toString(i);
    }
    KEPT.add(strings);
    count("java.lang.String", 8L * n);

    double[][] matrix = new double[n][4];
    KEPT.add(matrix);
    count("double[]", n);
  }

  // Loops that make two and five classes in each pass; the first also makes
  // an array of 200 slots (more than 800 bytes) in each pass.
  static void recordEachLoops(int n) {
    Object[] pairs = keep(new Object[3 * n]);
    for (int i = 0; i < n; i++) {
      pairs[3 * i] = new Bid();
      pairs[3 * i + 1] = new Slot[200];
      pairs[3 * i + 2] = new Ask();
    }
    count("Bid", n);
    count("Ask", n);
    count("Slot[]", n);
    Object[] book = keep(new Object[5 * n]);
    for (int i = 0; i < n; i++) {
      book[5 * i] = new Order();
      book[5 * i + 1] = new Trade();
      book[5 * i + 2] = new Quote();
      book[5 * i + 3] = new Level();
      book[5 * i + 4] = new Book();
    }
    for (String name : new String[] {"Order", "Trade", "Quote", "Level", "Book"}) {
      count(name, n);
    }
  }

  public static void main(String[] args) throws Throwable {
    String path = args[0];
    int n = Integer.parseInt(args[1]);
    String how = args[2];
    System.out.println("ready");
    if (how.equals("wait")) {
      new BufferedReader(new InputStreamReader(System.in)).readLine();
    }
    if (how.equals("each")) {
      recordEachLoops(n);
    } else {
      programClasses(n);
      jdkClasses(n);
    }
    for (Map.Entry<String, Long> entry : COUNTS.entrySet()) {
      System.out.println("count " + entry.getKey() + " " + entry.getValue());
    }
    try {
      System.out.println("result: " + Class.forName("com.tessaro.runtime.Callback")
          .getMethod("captureSnapshot", String.class, int.class, long.class).invoke(null, path, 0, 0L));
    } catch (InvocationTargetException e) {
      System.out.println("exception: " + e.getCause());
    }
  }
}
