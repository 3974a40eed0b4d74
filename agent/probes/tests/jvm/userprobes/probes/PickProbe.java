package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.OnEnterResult;
import com.tessaro.probes.Param;
import com.tessaro.runtime.Callback;

/**
 * Orders and their picks, each pick linked to its order as soon as it
 * starts, inside the shipping, while the order's row is still open.
 */
public class PickProbe {
  static final int ORDERS = Callback.createEventTable("probes.PickProbe",
      "Orders\n3\nuptime_ns\n1\nuptime_ns.end\n1\norder\n0\n");
  static final int PICKS = Callback.createEventTable("probes.PickProbe",
      "Picks\n4\nuptime_ns\n1\nuptime_ns.end\n1\n" + ORDERS + "\n3\nitem\n2\n");
  static final ThreadLocal<int[]> CURRENT_ORDER = ThreadLocal.withInitial(() -> new int[1]);

  @MethodPattern("app.Warehouse:ship(int) void")
  public static class Order {
    public static int onEnter(@Param(1) int order) {
      int row = Callback.createEventTableRow(ORDERS);
      Callback.setEventTableInt32Column(ORDERS, row, 2, order);
      CURRENT_ORDER.get()[0] = row;
      return row;
    }

    public static void onExit(@OnEnterResult int row) {
      Callback.closeEventTableRow(ORDERS, row, false, null);
    }
  }

  @MethodPattern("app.Warehouse:pick(String) void")
  public static class Pick {
    public static int onEnter(@Param(1) String item) {
      int row = Callback.createEventTableRow(PICKS);
      Callback.setEventTableStringColumn(PICKS, row, 3, item);
      Callback.setEventTableInt32Column(PICKS, row, 2, CURRENT_ORDER.get()[0]);
      return row;
    }

    public static void onExit(@OnEnterResult int row) {
      Callback.closeEventTableRow(PICKS, row, false, null);
    }
  }
}
