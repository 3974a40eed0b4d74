package probes;

import com.tessaro.probes.ClassRef;
import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.Param;
import com.tessaro.runtime.Callback;

/**
 * One row per HashMap or TreeMap put and ArrayList add of a value that
 * begins with "kpx:", with the class and the value. On probebootclasspath=
 * it sees the JDK's classes; it calls nothing of java.util, which it probes.
 */
@MethodPattern({"java.util.HashMap:put(java.lang.Object, java.lang.Object)", "java.util.ArrayList:add(java.lang.Object)",
    "java.util.TreeMap:put(java.lang.Object, java.lang.Object)"})
public class JdkCollections {
  static final int TABLE = Callback.createEventTable("probes.JdkCollections",
      "Collection calls\n3\nuptime_ns\n1\nclass\n2\nvalue\n2\n");

  public static void onEnter(@Param(1) Object value, @ClassRef Class<?> owner) {
    if (!(value instanceof String) || !((String) value).startsWith("kpx:")) return;
    int row = Callback.createEventTableRow(TABLE);
    Callback.setEventTableStringColumn(TABLE, row, 1, owner.getName());
    Callback.setEventTableStringColumn(TABLE, row, 2, (String) value);
    Callback.closeEventTableRow(TABLE, row, false, null);
  }
}
