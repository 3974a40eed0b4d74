import java.io.File;
import java.io.IOException;
import java.io.OutputStream;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

import javax.tools.JavaCompiler;
import javax.tools.ToolProvider;

/**
 * The benchmark's workload: the JDK's own compiler, in process, on small
 * generated classes.
 *   once DIR CLASSES [capture PATH]  compile once; with capture, then
 *                                    write a snapshot from the program
 *                                    itself and print how long it took;
 *                                    last print the monotonic clock
 *   for DIR CLASSES SECONDS          compile again and again for that long
 *                                    and print the number of compilations
 */
public class JavacWork {
  public static void main(String[] args) throws Exception {
    Path dir = Paths.get(args[1]);
    int classes = Integer.parseInt(args[2]);
    List<String> sources = writeSources(dir.resolve("src"), classes);
    if (args[0].equals("once")) {
      compile(dir, sources);
      if (args.length == 5 && args[3].equals("capture")) {
        Class<?> callback = Class.forName("com.tessaro.runtime.Callback");
        Method capture = callback.getMethod("captureSnapshot", String.class, int.class, long.class);
        long start = System.nanoTime();
        Object error = capture.invoke(null, args[4], 0, 0L);
        long ns = System.nanoTime() - start;
        if (error != null) throw new IllegalStateException(error.toString());
        System.out.println("capture_ms " + ns / 1e6);
      }
      // The clock the benchmark reads too: what follows is the VM's exit.
      System.out.println("main_end_ns " + System.nanoTime());
    } else {
      long end = System.nanoTime() + Long.parseLong(args[3]) * 1000000000L;
      int count = 0;
      while (System.nanoTime() < end) {
        compile(dir, sources);
        count++;
      }
      System.out.println("compilations " + count);
    }
  }

  static List<String> writeSources(Path src, int classes) throws IOException {
    Files.createDirectories(src);
    List<String> paths = new ArrayList<String>();
    for (int i = 0; i < classes; i++) {
      Path file = src.resolve("C" + i + ".java");
      String next = "C" + ((i + 1) % classes);
      String text = "public class C" + i + " {\n"
          + "  private final java.util.List<String> items = new java.util.ArrayList<>();\n"
          + "  public int size(" + next + " other) { return items.size() + other.hashCode(); }\n"
          + "  public String name() { return \"C" + i + "\" + items; }\n"
          + "}\n";
      if (!Files.exists(file)) Files.write(file, text.getBytes(StandardCharsets.UTF_8));
      paths.add(file.toString());
    }
    return paths;
  }

  static void compile(Path dir, List<String> sources) throws IOException {
    Path out = dir.resolve("out-" + ProcessHandle.current().pid());
    Files.createDirectories(out);
    List<String> arguments = new ArrayList<String>();
    arguments.add("-proc:none");
    arguments.add("-d");
    arguments.add(out.toString());
    arguments.addAll(sources);
    JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
    OutputStream sink = new OutputStream() {
      @Override
      public void write(int b) {
      }
    };
    int status = javac.run(null, sink, sink, arguments.toArray(new String[0]));
    if (status != 0) throw new IllegalStateException("javac failed: " + status);
  }
}
