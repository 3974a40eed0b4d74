package catalog;

import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.IntUnaryOperator;
import java.util.stream.Collectors;

/**
 * A catalog that files its items on shelves keyed by type. Many of the
 * types it names are loaded but never prepared: shelf keys (class
 * literals), instanceof targets no item has, a type looked up by name
 * without initialising it. It also makes lambdas, runs a stream and a
 * pool, and deploys a plugin through a loader of its own (the directory of
 * the first argument). Its work lies between the loads of CatalogBegin and
 * CatalogEnd, both named only as literals. With "wait" as second argument
 * it prints "ready" and waits for a line first (a JVM to attach to).
 */
public class Catalog {
  static final class CatalogBegin {}

  static final class CatalogEnd {}

  interface Item {
    String title();
  }

  static final class Book implements Item {
    public String title() {
      return "book";
    }
  }

  static final class Poster implements Item {
    public String title() {
      return "poster";
    }
  }

  static final class Map3D {}

  static final class Leaflet {
    static {
      System.out.println("Leaflet initialised");
    }
  }

  static final class Magazine {}

  static final class Atlas {}

  public static void main(String[] args) throws Exception {
    if (args.length > 1 && args[1].equals("wait")) {
      System.out.println("ready");
      System.out.flush();
      new BufferedReader(new InputStreamReader(System.in)).readLine();
    }
    Class<?> begin = CatalogBegin.class;
    Map<Class<?>, List<Item>> shelves = new LinkedHashMap<>();
    for (Class<?> type : new Class<?>[] {Book.class, Poster.class, Magazine.class, Atlas.class, Map3D.class}) {
      shelves.put(type, new ArrayList<>());
    }
    List<Object> arrivals = new ArrayList<>();
    for (int i = 0; i < 30; i++) arrivals.add(i % 3 == 0 ? "note " + i : new Book());
    int filed = 0;
    int unknown = 0;
    for (Object arrival : arrivals) {
      if (arrival instanceof Book) {
        shelves.get(Book.class).add((Item) arrival);
        filed++;
      } else if (arrival instanceof Magazine || arrival instanceof Atlas) {
        filed++;
      } else {
        unknown++;
      }
    }
    Class<?> byName = Class.forName("catalog.Catalog$Leaflet", false, Catalog.class.getClassLoader());
    ExecutorService pool = Executors.newFixedThreadPool(2);
    List<Future<String>> titles = new ArrayList<>();
    for (Item item : shelves.get(Book.class)) titles.add(pool.submit(item::title));
    String joined = titles.stream().map(f -> {
      try {
        return f.get();
      } catch (Exception e) {
        throw new IllegalStateException(e);
      }
    }).distinct().collect(Collectors.joining(","));
    pool.shutdown();
    URL plugin = new File(args[0]).toURI().toURL();
    try (URLClassLoader loader = new URLClassLoader(new URL[] {plugin}, ClassLoader.getPlatformClassLoader())) {
      IntUnaryOperator task = (IntUnaryOperator) loader.loadClass("plugin.Task").getDeclaredConstructor().newInstance();
      System.out.println("plugin: " + task.applyAsInt(13));
    }
    Class<?> end = CatalogEnd.class;
    System.out.println("filed " + filed + ", unknown " + unknown + ", titles " + joined + ", "
        + byName.getSimpleName() + ", " + begin.getSimpleName() + "-" + end.getSimpleName());
  }
}
