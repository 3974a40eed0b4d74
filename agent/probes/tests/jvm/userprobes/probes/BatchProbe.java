package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.OnEnterResult;
import com.tessaro.probes.Param;
import com.tessaro.runtime.Callback;

/** One row per batch with its number, closed when the batch is done. */
@MethodPattern("app.Batches:process(int) int")
public class BatchProbe {
  static final int TABLE =
      Callback.createEventTable("probes.BatchProbe", "Batches\n3\nuptime_ns\n1\nuptime_ns.end\n1\nbatch\n0\n");

  public static int onEnter(@Param(1) int batch) {
    int row = Callback.createEventTableRow(TABLE);
    Callback.setEventTableInt32Column(TABLE, row, 2, batch);
    return row;
  }

  public static void onExit(@OnEnterResult int row) {
    Callback.closeEventTableRow(TABLE, row, false, null);
  }
}
