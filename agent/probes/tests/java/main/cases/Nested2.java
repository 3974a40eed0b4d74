package cases;

public @interface Nested2 {
  long[] value();
}
