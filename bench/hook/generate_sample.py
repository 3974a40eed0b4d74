# Writes the javac benchmark's sample: <count> classes in a few packages
# with generics, lambdas, streams, switches, inner classes and exceptions,
# enough work for javac to load and run most of its own classes.
import os
import sys

out = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 400
for i in range(count):
    pkg = "sample.p%d" % (i % 8)
    d = os.path.join(out, *pkg.split("."))
    os.makedirs(d, exist_ok=True)
    prev = "sample.p%d.C%d" % ((i - 1) % 8, i - 1) if i > 0 else "Object"
    with open(os.path.join(d, "C%d.java" % i), "w") as f:
        f.write("""package %(pkg)s;

import java.util.*;
import java.util.function.*;
import java.util.stream.*;

public class C%(i)d<T extends Comparable<T>> {
  enum Kind { A, B, C }

  static final class Box<V> {
    final V value;
    Box(V value) { this.value = value; }
    <R> Box<R> map(Function<? super V, ? extends R> f) { return new Box<>(f.apply(value)); }
  }

  private final List<T> items = new ArrayList<>();
  private final Map<String, Integer> counts = new HashMap<>();

  public void add(T item) {
    items.add(item);
    counts.merge(String.valueOf(item), 1, Integer::sum);
  }

  public Optional<T> max() {
    return items.stream().max(Comparator.naturalOrder());
  }

  public String describe(Kind kind, String name) {
    switch (kind) {
      case A: return "a" + name;
      case B: return "b" + name.length();
      default:
        switch (name) {
          case "x": return "X";
          case "y": return "Y";
          default: return name;
        }
    }
  }

  public static int work%(i)d(int n) {
    int sum = 0;
    try {
      for (int k = 0; k < n; k++) {
        sum += IntStream.range(0, k).filter(v -> v %% 3 == 0).map(v -> v * %(i)d).sum();
      }
    } catch (ArithmeticException e) {
      throw new IllegalStateException(e);
    } finally {
      sum++;
    }
    return sum;
  }

  public Map<Boolean, List<String>> split() {
    return items.stream().map(Object::toString).collect(Collectors.partitioningBy(s -> s.length() > 3));
  }

  public Object link() {
    return new Box<>(%(prev_expr)s).map(Object::toString).value;
  }
}
""" % {"pkg": pkg, "i": i, "prev_expr": ("new " + prev + "<String>()") if i > 0 else "new Object()"})
