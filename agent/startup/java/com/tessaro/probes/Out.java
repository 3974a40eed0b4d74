package com.tessaro.probes;

import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;

/**
 * With @Params in onEnter: the array is copied back into the instrumented method's parameters.
 * Kept in the class file only: the agent reads probe annotations from the
 * invisible annotation attributes and ignores run-time visible ones.
 */
@Retention(RetentionPolicy.CLASS)
@Target(ElementType.PARAMETER)
public @interface Out {}
