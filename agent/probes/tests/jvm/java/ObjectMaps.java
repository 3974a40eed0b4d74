import com.tessaro.runtime.Callback;
import java.lang.ref.WeakReference;

/**
 * The object-map natives on the edge cases a probe meets. Deleted event rows
 * reach the database when a transfer to the socket of the first argument
 * plays every thread's events.
 */
public class ObjectMaps {
  static int socket;

  static void play() {
    Callback.writeTables(socket, 0x1, new int[20]);
  }

  static void show(String label, Object value) {
    System.out.println(label + ": " + value);
  }

  public static void main(String[] args) throws Exception {
    socket = Integer.parseInt(args[0]);
    int table = Callback.createEventTable("p.Maps", "Maps\n1\nuptime_ns\n1\n");
    int[] e = new int[8];
    for (int i = 0; i < e.length; i++) e[i] = Callback.createEventTableRow(table);
    long m = Callback.createObjectMap();
    long m2 = Callback.createObjectMap();
    Object a = new Object();
    Object b = new Object();
    Object c = new Object();

    show("handles", (m != 0) + " " + (m2 != 0) + " " + (m != m2));
    show("never put", Callback.objectMapGet(m, a));
    show("put", Callback.objectMapPut(m, a, e[0], false, 0));
    show("get", Callback.objectMapGet(m, a) == e[0]);
    show("same again", (Callback.objectMapPut(m, a, e[0], false, 0) == e[0]) + " " + (Callback.objectMapGet(m, a) == e[0]));
    show("other map", Callback.objectMapGet(m2, a));

    show("if absent", Callback.objectMapPut(m, b, e[1], true, 0));
    show("if absent again", (Callback.objectMapPut(m, b, e[2], true, 0) == e[1]) + " " + (Callback.objectMapGet(m, b) == e[1]));
    show("if equal", (Callback.objectMapPut(m, b, e[2], true, e[1]) == e[1]) + " " + (Callback.objectMapGet(m, b) == e[2]));
    Callback.deleteEventTableRow(table, e[2]);
    play();
    show("row deleted", Callback.objectMapGet(m, b));
    show("if absent after delete", Callback.objectMapPut(m, b, e[3], true, 0) + " " + (Callback.objectMapGet(m, b) == e[3]));
    Callback.deleteEventTableRow(table, e[3]);
    play();
    show("unchecked over stale", (Callback.objectMapPut(m, b, e[4], false, 0) == e[3]) + " " + (Callback.objectMapGet(m, b) == e[4]));

    show("shared", Callback.objectMapPut(m2, c, e[0], false, 0));
    show("remove", (Callback.objectMapPut(m, a, 0, false, 0) == e[0]) + " " + Callback.objectMapGet(m, a));
    show("shared after remove", Callback.objectMapGet(m2, c));

    show("negative", Callback.objectMapPut(m2, a, -7, false, 0) + " " + Callback.objectMapGet(m2, a));
    Callback.objectMapPut(m2, b, e[4], false, 0);
    Callback.deleteObjectMap(m);
    show("map deleted, value elsewhere", Callback.objectMapGet(m2, b));
    show("deleted handle", Callback.objectMapGet(m, b) + " " + Callback.objectMapPut(m, b, e[5], false, 0));
    Callback.deleteObjectMap(m);
    Callback.deleteObjectMap(12345L);
    Callback.deleteObjectMap(0L);
    show("handle 0", Callback.objectMapGet(0, a) + " " + Callback.objectMapPut(0, a, e[5], false, 0));

    long idA = Callback.objectGetID(a);
    show("ids", (idA > 0) + " " + (idA == Callback.objectGetID(a)) + " " + (idA != Callback.objectGetID(b)));
    show("live id", Callback.isLiveObjectID(idA));

    Object gone = new Object();
    Callback.objectMapPut(m2, gone, e[6], false, 0);
    long goneId = Callback.objectGetID(gone);
    WeakReference<Object> ref = new WeakReference<Object>(gone);
    gone = null;
    long deadline = System.currentTimeMillis() + 20000;
    while (ref.get() != null && System.currentTimeMillis() < deadline) {
      System.gc();
      Thread.sleep(20);
    }
    show("collected", ref.get() == null);
    Object fresh = new Object();
    show("fresh object", Callback.objectMapGet(m2, fresh) + " " + (Callback.objectGetID(fresh) > goneId));
    System.out.println("done");
  }
}
