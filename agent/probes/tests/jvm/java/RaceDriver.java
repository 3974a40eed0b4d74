import com.tessaro.runtime.Callback;

/**
 * Two threads register and unregister the same instance-of probe while a
 * third keeps loading classes in fresh class loaders. The first argument is
 * the number of rounds per thread.
 */
public class RaceDriver {
  static volatile boolean done;

  static class Loader extends ClassLoader {
    Loader() {
      super(null);
    }

    void define(int index) {
      byte[] bytes = classBytes(index);
      defineClass("gen.C" + index, bytes, 0, bytes.length);
    }
  }

  // An empty public class gen/C<index> extending Object.
  static byte[] classBytes(int index) {
    java.io.ByteArrayOutputStream bytes = new java.io.ByteArrayOutputStream();
    java.io.DataOutputStream out = new java.io.DataOutputStream(bytes);
    try {
      byte[] name = ("gen/C" + index).getBytes();
      byte[] object = "java/lang/Object".getBytes();
      out.writeInt(0xCAFEBABE);
      out.writeShort(0);
      out.writeShort(52);
      out.writeShort(5);
      out.writeByte(1);
      out.writeShort(name.length);
      out.write(name);
      out.writeByte(7);
      out.writeShort(1);
      out.writeByte(1);
      out.writeShort(object.length);
      out.write(object);
      out.writeByte(7);
      out.writeShort(3);
      out.writeShort(0x21);
      out.writeShort(2);
      out.writeShort(4);
      for (int i = 0; i < 4; i++) out.writeShort(0);
    } catch (java.io.IOException e) {
      throw new RuntimeException(e);
    }
    return bytes.toByteArray();
  }

  public static void main(String[] args) throws Exception {
    new demo.Derived().work();
    new demo.Solo().work();
    final byte[] probe = ProbeDriver.classBytes("p.W");
    final int rounds = Integer.parseInt(args[0]);
    Thread loader = new Thread(() -> {
      int loaded = 0;
      while (!done) {
        Loader batch = new Loader();
        for (int i = 0; i < 10; i++) batch.define(loaded++);
        // Unloads the earlier batches: the passes walk every loaded class.
        if (loaded % 500 == 0) System.gc();
        // Leaves the processors to the registering threads.
        try {
          Thread.sleep(1);
        } catch (InterruptedException e) {
          return;
        }
      }
    });
    loader.start();
    Thread[] churn = new Thread[2];
    for (int t = 0; t < churn.length; t++) {
      final String name = t == 0 ? "p.W" : "p/W";
      churn[t] = new Thread(() -> {
        for (int r = 0; r < rounds; r++) {
          // A retransformation pass now and then: each one walks every
          // loaded class and asks the class tree about them in Java.
          Callback.registerProbesByBytecode(new byte[][] {probe, null}, false, r % 50 != 0);
          Callback.unregisterProbes(new String[] {name});
        }
      });
      churn[t].start();
    }
    for (Thread t : churn) t.join();
    done = true;
    loader.join();
    System.out.println("probes: " + java.util.Arrays.toString(Callback.getProbes(1)));
  }
}
