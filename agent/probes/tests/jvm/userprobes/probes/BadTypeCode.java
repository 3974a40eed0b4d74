package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.Param;
import com.tessaro.runtime.Callback;

/** Keeps the sizes in a column whose type code the database does not know. */
@MethodPattern("app.Store:put(java.lang.String, byte[])")
public class BadTypeCode {
  static final int TABLE = Callback.createEventTable("probes.BadTypeCode", "Put sizes\n2\nuptime_ns\n1\nsize\n9\n");

  public static void onEnter(@Param(2) byte[] value) {
    Callback.setEventTableInt32Column(TABLE, Callback.createEventTableRow(TABLE), 1, value.length);
  }
}
