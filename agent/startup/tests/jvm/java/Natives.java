import com.tessaro.runtime.Callback;
import com.tessaro.runtime.Core;

/** Calls the runtime natives the way the Java side does. */
public class Natives {
  public static void main(String[] args) {
    System.out.println("capabilities=" + Long.toHexString(Callback.getCapabilities()));
    System.out.println("status=" + Long.toHexString(Callback.getStatus()));
    System.out.println("phase=" + Callback.getPhase());
    System.out.println("period=" + Callback.getTelemetryPeriodMs());
    System.out.println("strId=" + (Callback.getStrID("x") != 0 ? 1 : 0));
    System.out.println("isLiveObjectID=" + Callback.isLiveObjectID(1L));
    System.out.println("unsafe=" + Core.ensureUnsafeCreated());
    System.out.println("loader=" + Callback.class.getClassLoader());
  }
}
