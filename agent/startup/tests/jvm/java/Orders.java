import java.nio.file.Path;
import java.nio.file.Paths;
import jdk.jfr.Event;
import jdk.jfr.Name;
import jdk.jfr.Recording;
import jdk.jfr.consumer.RecordedEvent;
import jdk.jfr.consumer.RecordedFrame;
import jdk.jfr.consumer.RecordingFile;

// An order desk that records its own flight-recorder event per order, with
// the stack, and prints where the recorder says each order was placed.
// Argument: the recording file.
public class Orders {
  @Name("desk.Order")
  static class OrderEvent extends Event {
    int id;
  }

  static void place(int id) {
    OrderEvent event = new OrderEvent();
    event.id = id;
    event.commit();
  }

  public static void main(String[] args) throws Exception {
    Path file = Paths.get(args[0]);
    try (Recording recording = new Recording()) {
      recording.enable("desk.Order").withStackTrace();
      recording.start();
      for (int id = 0; id < 3; id++) place(id);
      recording.stop();
      recording.dump(file);
    }
    for (RecordedEvent event : RecordingFile.readAllEvents(file)) {
      if (!event.getEventType().getName().equals("desk.Order")) continue;
      RecordedFrame top = event.getStackTrace().getFrames().get(0);
      System.out.println("order " + event.getInt("id") + " placed in " + top.getMethod().getType().getName() + "."
          + top.getMethod().getName());
    }
  }
}
