package com.tessaro.probes;

import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;

// A run-time visible variant, for a probe class compiled against it.
@Retention(RetentionPolicy.RUNTIME)
public @interface MethodPattern {
  String[] value();
}
