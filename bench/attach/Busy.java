import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.LongAdder;

/**
 * A busy program to attach to: "Busy N T" defines N small classes through
 * plugin loaders of 1,000 classes each, every one an Op whose apply does a
 * little arithmetic, then T pool threads call random ones without pause.
 * Prints "ready" once every class has been called, and the number of calls
 * made when a line arrives on standard input, then ends.
 */
public class Busy {
  public interface Op {
    int apply(int x);
  }

  static final class PluginLoader extends ClassLoader {
    PluginLoader(ClassLoader parent) {
      super(parent);
    }

    Class<?> define(String name, byte[] bytes) {
      return defineClass(name, bytes, 0, bytes.length);
    }
  }

  // A class "name" implementing Op: apply(x) returns |x * factor + 1|, a
  // call that tracing instruments.
  static byte[] opClass(String name, int factor) throws IOException {
    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    DataOutputStream out = new DataOutputStream(bytes);
    out.writeInt(0xCAFEBABE);
    out.writeShort(0);
    out.writeShort(52);
    out.writeShort(19);
    utf8(out, name.replace('.', '/')); // 1
    classRef(out, 1); // 2
    utf8(out, "java/lang/Object"); // 3
    classRef(out, 3); // 4
    utf8(out, Op.class.getName().replace('.', '/')); // 5
    classRef(out, 5); // 6
    utf8(out, "<init>"); // 7
    utf8(out, "()V"); // 8
    out.writeByte(12); // 9: NameAndType
    out.writeShort(7);
    out.writeShort(8);
    out.writeByte(10); // 10: Methodref Object.<init>
    out.writeShort(4);
    out.writeShort(9);
    utf8(out, "apply"); // 11
    utf8(out, "(I)I"); // 12
    utf8(out, "Code"); // 13
    utf8(out, "java/lang/Math"); // 14
    classRef(out, 14); // 15
    utf8(out, "abs"); // 16
    out.writeByte(12); // 17: NameAndType abs(I)I
    out.writeShort(16);
    out.writeShort(12);
    out.writeByte(10); // 18: Methodref Math.abs
    out.writeShort(15);
    out.writeShort(17);
    out.writeShort(0x21);
    out.writeShort(2);
    out.writeShort(4);
    out.writeShort(1);
    out.writeShort(6);
    out.writeShort(0);
    out.writeShort(2);
    method(out, 7, 8, 1, 1, new byte[] {0x2a, (byte) 0xb7, 0, 10, (byte) 0xb1});
    method(out, 11, 12, 2, 2,
        new byte[] {0x1b, 0x11, (byte) (factor >> 8), (byte) factor, 0x68, 0x04, 0x60, (byte) 0xb8, 0, 18,
            (byte) 0xac});
    out.writeShort(0);
    return bytes.toByteArray();
  }

  static void utf8(DataOutputStream out, String text) throws IOException {
    out.writeByte(1);
    out.writeUTF(text);
  }

  static void classRef(DataOutputStream out, int name) throws IOException {
    out.writeByte(7);
    out.writeShort(name);
  }

  static void method(DataOutputStream out, int name, int descriptor, int stack, int locals, byte[] code)
      throws IOException {
    out.writeShort(1);
    out.writeShort(name);
    out.writeShort(descriptor);
    out.writeShort(1);
    out.writeShort(13);
    out.writeInt(12 + code.length);
    out.writeShort(stack);
    out.writeShort(locals);
    out.writeInt(code.length);
    out.write(code);
    out.writeShort(0);
    out.writeShort(0);
  }

  public static void main(String[] args) throws Exception {
    int count = Integer.parseInt(args[0]);
    int threads = Integer.parseInt(args[1]);
    List<Op> ops = new ArrayList<>(count);
    PluginLoader loader = null;
    for (int i = 0; i < count; i++) {
      if (i % 1000 == 0) loader = new PluginLoader(Busy.class.getClassLoader());
      String name = "plugin" + (i / 1000) + ".Op" + i;
      ops.add((Op) loader.define(name, opClass(name, 1 + i % 30000)).getDeclaredConstructor().newInstance());
    }
    long sum = 0;
    for (Op op : ops) sum += op.apply(1);
    AtomicBoolean stop = new AtomicBoolean();
    LongAdder calls = new LongAdder();
    ExecutorService pool = Executors.newFixedThreadPool(threads);
    for (int t = 0; t < threads; t++) {
      pool.submit(() -> {
        ThreadLocalRandom random = ThreadLocalRandom.current();
        int x = 0;
        while (!stop.get()) {
          for (int k = 0; k < 1000; k++) x = ops.get(random.nextInt(ops.size())).apply(x);
          calls.add(1000);
        }
        return x;
      });
    }
    System.out.println("ready " + sum);
    System.in.read();
    stop.set(true);
    pool.shutdown();
    System.out.println("calls " + calls.sum());
  }
}
