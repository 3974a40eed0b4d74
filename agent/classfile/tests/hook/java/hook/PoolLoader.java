package hook;

import java.io.File;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;

/** Loads PoolFull from the directory given and calls its take with nulls; prints the result or the error. */
public class PoolLoader {
  public static void main(String[] args) throws Exception {
    URLClassLoader loader = new URLClassLoader(new URL[] {new File(args[0]).toURI().toURL()});
    try {
      Class<?> pool = Class.forName("PoolFull", true, loader);
      for (Method method : pool.getDeclaredMethods()) {
        if (method.getName().equals("take")) {
          System.out.println("take: " + method.invoke(null, new Object[method.getParameterCount()]));
        }
      }
    } catch (Throwable t) {
      System.out.println(t.getClass().getName() + ": " + t.getMessage());
    }
  }
}
