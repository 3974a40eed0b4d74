import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.reflect.Constructor;
import java.lang.reflect.Field;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.EnumMap;
import java.util.List;
import java.util.Map;
import java.util.TreeSet;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Function;
import java.util.function.Supplier;
import java.util.stream.Collectors;

/**
 * A small ledger service: a pool of named worker threads posts entries
 * through lambdas, constructor references and streams under a contended
 * lock; a registry describes the entry types through reflection (declared
 * fields, a constructor, enum constants, canonical names: all cached by the
 * JVM in the class objects, the program keeps none of it); with "reload"
 * a reloader defines short-lived plugin classes, each in a loader of its
 * own, until the program ends. Prints what it read through reflection and
 * the names of all its threads, then "ready"; with "wait" it waits for a
 * line on standard input, with "exit" it ends right away (the worker and
 * reloader threads are daemons). Last line: the entries posted.
 */
public class ReflectiveLedger {
  enum Kind { DEBIT, CREDIT, TRANSFER }

  static final class Entry {
    final long serial;
    final Kind kind;
    final String account;
    final long cents;

    Entry(long serial, Kind kind, String account, long cents) {
      this.serial = serial;
      this.kind = kind;
      this.account = account;
      this.cents = cents;
    }
  }

  static final class Account {
    final String owner;
    long balance;
    final List<Entry> history = new ArrayList<Entry>();

    Account(String owner) {
      this.owner = owner;
    }
  }

  static final Map<String, Account> ACCOUNTS = new ConcurrentHashMap<String, Account>();
  static final Object BOOK_LOCK = new Object();
  static final AtomicInteger POSTED = new AtomicInteger();
  static final Object[] LOADED_PLUGINS = new Object[4];
  static volatile long sink;

  /** The class file of LedgerPlugin, as a plugin host reads it to define it again. */
  static byte[] pluginClass() throws java.io.IOException {
    java.io.InputStream in = ReflectiveLedger.class.getResourceAsStream("/LedgerPlugin.class");
    java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
    byte[] chunk = new byte[4096];
    for (int n; (n = in.read(chunk)) > 0;) out.write(chunk, 0, n);
    in.close();
    return out.toByteArray();
  }

  static final class PluginLoader extends ClassLoader {
    PluginLoader() {
      super(null);
    }

    Class<?> define(byte[] bytes) {
      return defineClass("LedgerPlugin", bytes, 0, bytes.length);
    }
  }

  static ThreadFactory named(final String prefix) {
    final AtomicInteger next = new AtomicInteger();
    return r -> {
      Thread t = new Thread(r, prefix + next.incrementAndGet());
      t.setDaemon(true);
      return t;
    };
  }

  static long post(Supplier<Entry> make) {
    Entry entry = make.get();
    Account account = ACCOUNTS.computeIfAbsent(entry.account, Account::new);
    synchronized (BOOK_LOCK) {
      account.history.add(entry);
      account.balance += entry.kind == Kind.DEBIT ? -entry.cents : entry.cents;
    }
    POSTED.incrementAndGet();
    return entry.cents;
  }

  /** The names of the instance fields, sorted; the Field copies die with the call. */
  static String instanceFields(Class<?> type) {
    List<String> fields = new ArrayList<String>();
    for (Field f : type.getDeclaredFields()) {
      if (!f.isSynthetic() && !java.lang.reflect.Modifier.isStatic(f.getModifiers())) fields.add(f.getName());
    }
    java.util.Collections.sort(fields);
    return String.join(" ", fields);
  }

  static List<String> threadNames() {
    ThreadGroup root = Thread.currentThread().getThreadGroup();
    while (root.getParent() != null) root = root.getParent();
    Thread[] threads = new Thread[root.activeCount() + 16];
    int n = root.enumerate(threads, true);
    List<String> names = new ArrayList<String>();
    for (int i = 0; i < n; i++) names.add(threads[i].getName());
    return names;
  }

  public static void main(String[] args) throws Exception {
    ExecutorService workers = Executors.newFixedThreadPool(3, named("ledger-worker-"));
    final Kind[] kinds = Kind.values();
    final CountDownLatch done = new CountDownLatch(30);
    for (int w = 0; w < 30; w++) {
      final int batch = w;
      workers.execute(() -> {
        long total = 0;
        for (int i = 0; i < 2000; i++) {
          final long serial = batch * 2000L + i;
          final Kind kind = kinds[(int) (serial % kinds.length)];
          total += post(() -> new Entry(serial, kind, "acct-" + serial % 40, serial % 977));
        }
        sink += total;
        done.countDown();
      });
    }
    done.await();

    // The registry: what it reads the JVM caches in the class objects.
    List<Class<?>> types = Arrays.<Class<?>>asList(Entry.class, Account.class, Kind.class);
    for (Class<?> type : types) System.out.println("fields " + type.getName() + " " + instanceFields(type));
    Constructor<Entry> make = Entry.class.getDeclaredConstructor(long.class, Kind.class, String.class, long.class);
    Function<String, Entry> opening = account -> {
      try {
        return make.newInstance(-1L, Kind.valueOf("CREDIT"), account, 0L);
      } catch (ReflectiveOperationException e) {
        throw new IllegalStateException(e);
      }
    };
    EnumMap<Kind, Long> byKind = new EnumMap<Kind, Long>(Kind.class);
    for (Account account : ACCOUNTS.values()) {
      account.history.add(opening.apply(account.owner));
      for (Entry e : account.history) byKind.merge(e.kind, 1L, Long::sum);
    }
    System.out.println("names " + types.stream().map(Class::getCanonicalName).collect(Collectors.joining(" ")));

    if (Arrays.asList(args).contains("reload")) startReloader();

    System.out.println("threads " + String.join(",", new TreeSet<String>(threadNames())));
    System.out.println("ready");
    System.out.flush();
    if (args.length > 0 && args[0].equals("wait")) {
      new BufferedReader(new InputStreamReader(System.in)).readLine();
    }
    System.out.println("posted " + POSTED.get() + " " + byKind.values().stream().mapToLong(Long::longValue).sum());
  }

  static void startReloader() throws java.io.IOException {
    final byte[] bytes = pluginClass();
    Thread reloader = new Thread(() -> {
      for (int n = 0;; n++) {
        try {
          Object plugin = new PluginLoader().define(bytes).getDeclaredConstructor().newInstance();
          // The last few stay in use; the older ones, and their classes, die.
          LOADED_PLUGINS[n % LOADED_PLUGINS.length] = plugin;
          sink += plugin.hashCode();
          Thread.sleep(2);
        } catch (Exception e) {
          throw new IllegalStateException(e);
        }
      }
    }, "plugin-reloader");
    reloader.setDaemon(true);
    reloader.start();
  }
}
