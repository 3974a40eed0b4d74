package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.Param;
import com.tessaro.runtime.Callback;

/** One row per job with its number; fails on job 300, from whichever thread runs it. */
@MethodPattern("app.Jobs:handle(long)")
public class JobProbe {
  static final int TABLE = Callback.createEventTable("probes.JobProbe", "Jobs\n2\nuptime_ns\n1\nnumber\n1\n");

  public static void onEnter(@Param(1) long number) {
    if (number == 300) throw new IllegalStateException("job 300");
    int row = Callback.createEventTableRow(TABLE);
    Callback.setEventTableLongColumn(TABLE, row, 1, number);
    Callback.closeEventTableRow(TABLE, row, false, null);
  }
}
