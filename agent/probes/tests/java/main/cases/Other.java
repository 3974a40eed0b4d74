package cases;

import java.lang.annotation.ElementType;

// An annotation the agent does not know, with every kind of element value.
public @interface Other {
  Nested[] nested();

  int[] numbers();

  ElementType kind();

  Class<?> type();

  String text();
}
