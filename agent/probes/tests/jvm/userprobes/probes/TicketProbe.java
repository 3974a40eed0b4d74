package probes;

import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.OnEnterResult;
import com.tessaro.probes.Param;
import optional.Ticket;

/** Hands its exit callback a type that is not there. */
@MethodPattern("app.Store:put(java.lang.String, byte[])")
public class TicketProbe {
  public static Ticket onEnter(@Param(1) String key) {
    return new Ticket(key);
  }

  public static void onExit(@OnEnterResult Ticket ticket) {
  }
}
