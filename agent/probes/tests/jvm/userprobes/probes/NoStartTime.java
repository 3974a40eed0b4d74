package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.Param;
import com.tessaro.runtime.Callback;

/** Keeps the keys in a table without the start-time column every table needs. */
@MethodPattern("app.Store:put(java.lang.String, byte[])")
public class NoStartTime {
  static final int TABLE = Callback.createEventTable("probes.NoStartTime", "Put keys\n1\nkey\n2\n");

  public static void onEnter(@Param(1) String key) {
    Callback.setEventTableStringColumn(TABLE, Callback.createEventTableRow(TABLE), 0, key);
  }
}
