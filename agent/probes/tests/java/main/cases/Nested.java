package cases;

public @interface Nested {
  String value();

  Nested2 inner();
}
