package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.MethodTimeMs;
import com.tessaro.probes.OnEnterResult;
import com.tessaro.probes.Param;
import com.tessaro.runtime.Callback;

/** One row per put: key, value length and time, closed when the put ends. */
@MethodPattern("app.Store:put(java.lang.String, byte[])")
public class StorePutProbe {
  static final int TABLE = Callback.createEventTable("probes.StorePutProbe",
      "Store puts\n5\nuptime_ns\n1\nuptime_ns.end\n1\nkey\n2\nlength\n0\nms\n1\n");

  public static int onEnter(@Param(1) String key, @Param(2) byte[] value) {
    int row = Callback.createEventTableRow(TABLE);
    Callback.setEventTableStringColumn(TABLE, row, 2, key);
    Callback.setEventTableInt32Column(TABLE, row, 3, value.length);
    return row;
  }

  public static void onExit(@OnEnterResult int row, @MethodTimeMs long ms) {
    Callback.setEventTableLongColumn(TABLE, row, 4, ms);
    Callback.closeEventTableRow(TABLE, row, false, null);
  }
}
