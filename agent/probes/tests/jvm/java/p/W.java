package p;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.RetransformIfInstanceOf;

@MethodPattern({"demo.*:work()", "demo.Solo:work()"})
@RetransformIfInstanceOf({"demo.Base"})
public class W {
  public static void onEnter() {}
}
