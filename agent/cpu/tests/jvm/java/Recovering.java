import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.function.Function;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

/**
 * Objects whose construction fails part-way, and a parser that recovers
 * from a stack overflow. "Recovering P [wait]": with "wait", every case
 * first runs once on a few lines (its classes are loaded and a static
 * initializer has failed), then "ready" is printed and a line awaited (an
 * agent attaches meanwhile). Then each case runs on a thread of its own,
 * "case-NAME": a loader makes one object per line of its input, catches
 * what the making throws and notes the outcome, and prints what it made.
 * The cases:
 *   line: the argument of super(...) is parsed (NumberFormatException), and
 *     the base constructor rejects negative values;
 *   range: a chain of this(...) calls, failing in the arguments of each and
 *     after the base constructor;
 *   batch: the JDK's list as the base, which rejects a negative capacity;
 *   account: a field initializer rejects the value;
 *   block: an instance initializer block rejects it;
 *   anonymous: an anonymous subclass, rejected by its base constructor;
 *   inner: an inner class (it keeps its outer object before super(...))
 *     whose super(...) argument is parsed;
 *   chain: a linked chain built by a constructor that makes its next link
 *     in the arguments of this(...): long chains overflow the stack;
 *   parser: nested brackets parsed by a recursion that overflows on deep
 *     input; the parser recovers in its own frame and settles the result;
 *   settings: a class whose static initializer fails, used on every line.
 * Then "calls CASE METHOD N" lines with the program's own counts (the
 * loader's notes, the constructor it calls first, the parser's calls),
 * "depth CASE N" (the most frames of the program's classes on the case's
 * stack, at least) and a performance snapshot captured to P.
 */
public class Recovering {
  static volatile long sink;

  // The frames of the program's classes on the stack here, counting this
  // method's and its caller's.
  static int ownFrames() {
    int own = 0;
    for (StackTraceElement frame : Thread.currentThread().getStackTrace()) {
      if (frame.getClassName().startsWith("Recovering")) {
        own++;
      }
    }
    return own;
  }

  // The case running now (one at a time).
  static Case current;

  // At the deepest points of the cases' calls.
  static void noteDepth() {
    current.depth = Math.max(current.depth, ownFrames());
  }

  static int parse(String text) {
    noteDepth();
    return Integer.parseInt(text.trim());
  }

  static class Entry {
    final int value;

    Entry(int value) {
      noteDepth();
      if (value < 0) {
        throw new IllegalArgumentException("negative " + value);
      }
      this.value = value;
    }
  }

  static final class Line extends Entry {
    Line(String text) {
      super(parse(text));
    }
  }

  static final class Range extends Entry {
    final int high;

    Range(String text) {
      this(text.split("-"));
    }

    Range(String[] bounds) {
      this(parse(bounds[0]), parse(bounds[1]));
    }

    Range(int low, int high) {
      super(low);
      if (high < low) {
        throw new IllegalStateException("empty " + low + "-" + high);
      }
      this.high = high;
    }
  }

  // The JDK's own list rejects a negative capacity.
  static final class Batch extends ArrayList<Integer> {
    Batch(String text) {
      super(parse(text));
    }
  }

  static int checkedLimit(int value) {
    noteDepth();
    if (value % 7 == 3) {
      throw new IllegalStateException("no limit for " + value);
    }
    return value * 10;
  }

  static final class Account extends Entry {
    final int limit = checkedLimit(value);
    final String owner;

    Account(String text) {
      super(parse(text));
      owner = "owner" + text.trim();
    }
  }

  static final class Block extends Entry {
    final List<Integer> digits = new ArrayList<>();

    {
      noteDepth();
      for (char c : Integer.toString(value).toCharArray()) {
        digits.add(c - '0');
      }
      if (digits.contains(7)) {
        throw new IllegalStateException("unlucky " + value);
      }
    }

    Block(String text) {
      super(parse(text));
    }
  }

  // Makes inner and anonymous objects, which keep it.
  final class Sheet {
    final String name;

    Sheet(String name) {
      this.name = name;
    }

    final class Cell extends Entry {
      Cell(String text) {
        super(parse(text) - name.length());
      }
    }

    // Both fall back themselves when the base class rejects the value.
    Entry cell(String text) {
      try {
        return new Cell(text);
      } catch (IllegalArgumentException e) {
        return rejected(text);
      }
    }

    Entry anonymous(String text) {
      int value = parse(text);
      try {
        return new Entry(value - name.length()) {
          final int doubled = value * 2;
        };
      } catch (IllegalArgumentException e) {
        return rejected(text);
      }
    }

    Entry rejected(String text) {
      current.rejections++;
      noteDepth();
      return text.isEmpty() ? null : new Entry(0);
    }
  }

  static final class Chain {
    static int made;
    final int serial;
    final Chain next;

    Chain(String text) {
      this(parse(text));
    }

    // Links are numbered as they are begun.
    Chain(int remaining) {
      this(made++, remaining > 0 ? new Chain(remaining - 1) : null);
    }

    private Chain(int serial, Chain next) {
      this.serial = serial;
      this.next = next;
    }
  }

  static final class Parser {
    static int nestings;
    static int settled;

    // The depth of the brackets opening at `at`.
    static int nesting(String text, int at) {
      nestings++;
      if (at < text.length() && text.charAt(at) == '(') {
        return nesting(text, at + 1) + 1;
      }
      return 0;
    }

    static int settle(int depth, String text) {
      settled++;
      noteDepth();
      return depth >= 0 ? depth : -text.length();
    }

    static Integer parse(String text) {
      int depth;
      try {
        depth = nesting(text, 0);
      } catch (StackOverflowError e) {
        depth = -1;
      }
      return settle(depth, text);
    }
  }

  static final class Settings {
    static final int LIMIT = Integer.parseInt(System.getProperty("recovering.limit", "unset"));
  }

  static final class Case {
    final String name;
    final Function<String, Object> make;
    final List<String> lines;
    // What it calls first for each line: the method's name as the profiler
    // shows it; null when not counted.
    final String first;
    int attempts;
    int notes;
    int rejections;
    int depth;
    final Map<String, Integer> outcomes = new TreeMap<>();

    Case(String name, String first, Function<String, Object> make, List<String> lines) {
      this.name = name;
      this.first = first;
      this.make = make;
      this.lines = lines;
    }
  }

  static List<String> numbers(int count) {
    return IntStream.range(0, count)
        .mapToObj(i -> i % 9 == 4 ? "n/a" + i : i % 11 == 5 ? Integer.toString(-i) : " " + i + " ")
        .collect(Collectors.toList());
  }

  static List<String> ranges(int count) {
    return IntStream.range(0, count)
        .mapToObj(i -> i % 5 == 0 ? i + "-" + (i - 3) : i % 7 == 1 ? i + "-x" : i % 13 == 2 ? "-" + i : i + "-" + (i + 4))
        .collect(Collectors.toList());
  }

  static List<String> chains(int count) {
    return IntStream.range(0, count)
        .mapToObj(i -> Integer.toString(i % 40 == 7 ? 1000000 : i % 30))
        .collect(Collectors.toList());
  }

  static List<String> brackets(int count) {
    return IntStream.range(0, count)
        .mapToObj(i -> "(".repeat(i % 40 == 9 ? 200000 : i % 20) + "x")
        .collect(Collectors.toList());
  }

  void note(Case c, Object made) {
    noteDepth();
    c.notes++;
    String outcome = made == null ? "none" : made.getClass().getSimpleName();
    c.outcomes.merge(outcome.isEmpty() ? "anonymous" : outcome, 1, Integer::sum);
  }

  void load(Case c) {
    current = c;
    for (String text : c.lines) {
      Object made = null;
      c.attempts++;
      try {
        made = c.make.apply(text);
      } catch (RuntimeException | StackOverflowError | ExceptionInInitializerError | NoClassDefFoundError e) {
        c.outcomes.merge(e.getClass().getSimpleName(), 1, Integer::sum);
      }
      note(c, made);
    }
  }

  List<Case> cases(int lines) {
    Sheet sheet = new Sheet("sheet");
    List<Case> cases = new ArrayList<>();
    cases.add(new Case("line", "Recovering$Line.<init>", Line::new, numbers(lines)));
    cases.add(new Case("range", "Recovering$Range.<init>(java.lang.String)", Range::new, ranges(lines)));
    cases.add(new Case("batch", "Recovering$Batch.<init>", Batch::new, numbers(lines)));
    cases.add(new Case("account", "Recovering$Account.<init>", Account::new, numbers(lines)));
    cases.add(new Case("block", "Recovering$Block.<init>", Block::new, numbers(lines)));
    cases.add(new Case("anonymous", "Recovering$Sheet.anonymous", sheet::anonymous, numbers(lines)));
    cases.add(new Case("inner", "Recovering$Sheet.cell", sheet::cell, numbers(lines)));
    cases.add(new Case("chain", "Recovering$Chain.<init>(java.lang.String)", Chain::new, chains(lines / 10)));
    cases.add(new Case("parser", "Recovering$Parser.parse", Parser::parse, brackets(lines / 10)));
    cases.add(new Case("settings", null, text -> Settings.LIMIT + parse(text), numbers(Math.max(3, lines / 100))));
    return cases;
  }

  // Each case on a thread of its own, one after the other.
  void run(List<Case> cases, boolean report) throws InterruptedException {
    for (Case c : cases) {
      Thread thread = new Thread(() -> load(c), "case-" + c.name);
      thread.start();
      thread.join();
      if (report) {
        System.out.println(c.name + ": " + c.outcomes);
      }
    }
  }

  public static void main(String[] args) throws Exception {
    Recovering program = new Recovering();
    if (args.length > 1 && args[1].equals("wait")) {
      program.run(program.cases(60), false);
      System.out.println("ready");
      new BufferedReader(new InputStreamReader(System.in)).readLine();
    }
    int madeBefore = Chain.made;
    int nestingsBefore = Parser.nestings;
    int settledBefore = Parser.settled;
    List<Case> cases = program.cases(3000);
    program.run(cases, true);
    for (Case c : cases) {
      System.out.println("calls " + c.name + " Recovering.note " + c.notes);
      System.out.println("calls " + c.name + " Recovering$Sheet.rejected " + c.rejections);
      if (c.first != null) {
        System.out.println("calls " + c.name + " " + c.first + " " + c.attempts);
      }
      System.out.println("depth " + c.name + " " + c.depth);
    }
    System.out.println("calls chain Recovering$Chain.<init>(int) " + (Chain.made - madeBefore));
    System.out.println("calls parser Recovering$Parser.nesting " + (Parser.nestings - nestingsBefore));
    System.out.println("calls parser Recovering$Parser.settle " + (Parser.settled - settledBefore));
    try {
      System.out.println(Recorder.capture(args[0]));
    } catch (ClassNotFoundException e) {
      System.out.println("no agent");
    }
  }
}
