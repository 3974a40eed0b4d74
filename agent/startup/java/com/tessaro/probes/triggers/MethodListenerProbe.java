package com.tessaro.probes.triggers;

import com.tessaro.probes.ClassRef;
import com.tessaro.probes.InstanceOf;
import com.tessaro.probes.MethodName;
import com.tessaro.probes.MethodParameterTypes;
import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.MethodSignature;
import com.tessaro.probes.Nullable;
import com.tessaro.probes.OnEnterResult;
import com.tessaro.probes.Params;
import com.tessaro.probes.ReturnValue;
import com.tessaro.probes.This;
import com.tessaro.probes.ThrownException;

/**
 * The template of method-listener trigger probes. The agent copies this
 * class with its macros replaced: the class name gets the trigger number,
 * the two annotation macros the trigger's pattern and instance-of class,
 * and the chosen callback variants the callback names; the variants left
 * with macro names are removed. No variant calls another, so a removed
 * one leaves no dangling call.
 */
@MethodPattern("$$METHOD_PATTERN$$")
@InstanceOf("$$INSTANCE_OF$$")
public class MethodListenerProbe {
  private MethodListenerProbe() {}

  public static int $$ON_ENTER$$(@This Object object, @ClassRef Class<?> cls, @MethodName String methodName, @MethodSignature String methodSignature, @MethodParameterTypes String parameterTypes, @Params Object[] params) {
    return onEnterImpl(object, cls, methodName, methodSignature, parameterTypes, params);
  }

  public static int $$ON_ENTER_NO_PARAMS$$(@This Object object, @ClassRef Class<?> cls, @MethodName String methodName, @MethodSignature String methodSignature, @MethodParameterTypes String parameterTypes) {
    return onEnterImpl(object, cls, methodName, methodSignature, parameterTypes, null);
  }

  public static void $$ON_ENTER_VOID$$(@This Object object, @ClassRef Class<?> cls, @MethodName String methodName, @MethodSignature String methodSignature, @MethodParameterTypes String parameterTypes, @Params Object[] params) {
    onEnterImpl(object, cls, methodName, methodSignature, parameterTypes, params);
  }

  public static void $$ON_ENTER_VOID_NO_PARAMS$$(@This Object object, @ClassRef Class<?> cls, @MethodName String methodName, @MethodSignature String methodSignature, @MethodParameterTypes String parameterTypes) {
    onEnterImpl(object, cls, methodName, methodSignature, parameterTypes, null);
  }

  public static void $$ON_RETURN$$(@This Object object, @ClassRef Class<?> cls, @MethodName String methodName, @MethodSignature String methodSignature, @MethodParameterTypes String parameterTypes, @Params Object[] params, @ReturnValue @Nullable Object value, @OnEnterResult int enterResult) {
    onReturnImpl(object, cls, methodName, methodSignature, parameterTypes, params, value, enterResult);
  }

  public static void $$ON_RETURN_NO_PARAMS$$(@This Object object, @ClassRef Class<?> cls, @MethodName String methodName, @MethodSignature String methodSignature, @MethodParameterTypes String parameterTypes, @ReturnValue @Nullable Object value, @OnEnterResult int enterResult) {
    onReturnImpl(object, cls, methodName, methodSignature, parameterTypes, null, value, enterResult);
  }

  public static void $$ON_RETURN_NO_ENTER$$(@This Object object, @ClassRef Class<?> cls, @MethodName String methodName, @MethodSignature String methodSignature, @MethodParameterTypes String parameterTypes, @Params Object[] params, @ReturnValue @Nullable Object value) {
    onReturnImpl(object, cls, methodName, methodSignature, parameterTypes, params, value, -1);
  }

  public static void $$ON_RETURN_NO_PARAMS_NO_ENTER$$(@This Object object, @ClassRef Class<?> cls, @MethodName String methodName, @MethodSignature String methodSignature, @MethodParameterTypes String parameterTypes, @ReturnValue @Nullable Object value) {
    onReturnImpl(object, cls, methodName, methodSignature, parameterTypes, null, value, -1);
  }

  public static void $$ON_UNCAUGHT_EXCEPTION$$(@This Object object, @ClassRef Class<?> cls, @MethodName String methodName, @MethodSignature String methodSignature, @MethodParameterTypes String parameterTypes, @Params Object[] params, @ThrownException @Nullable Throwable value, @OnEnterResult int enterResult) {
    onExceptionImpl(object, cls, methodName, methodSignature, parameterTypes, params, value, enterResult);
  }

  public static void $$ON_UNCAUGHT_EXCEPTION_NO_PARAMS$$(@This Object object, @ClassRef Class<?> cls, @MethodName String methodName, @MethodSignature String methodSignature, @MethodParameterTypes String parameterTypes, @ThrownException @Nullable Throwable value, @OnEnterResult int enterResult) {
    onExceptionImpl(object, cls, methodName, methodSignature, parameterTypes, null, value, enterResult);
  }

  public static void $$ON_UNCAUGHT_EXCEPTION_NO_ENTER$$(@This Object object, @ClassRef Class<?> cls, @MethodName String methodName, @MethodSignature String methodSignature, @MethodParameterTypes String parameterTypes, @Params Object[] params, @ThrownException @Nullable Throwable value) {
    onExceptionImpl(object, cls, methodName, methodSignature, parameterTypes, params, value, -1);
  }

  public static void $$ON_UNCAUGHT_EXCEPTION_NO_PARAMS_NO_ENTER$$(@This Object object, @ClassRef Class<?> cls, @MethodName String methodName, @MethodSignature String methodSignature, @MethodParameterTypes String parameterTypes, @ThrownException @Nullable Throwable value) {
    onExceptionImpl(object, cls, methodName, methodSignature, parameterTypes, null, value, -1);
  }

  // The trigger's actions hook in here; the template records nothing itself.
  private static int onEnterImpl(Object object, Class<?> cls, String methodName, String methodSignature,
                                 String parameterTypes, Object[] params) {
    return 0;
  }

  private static void onReturnImpl(Object object, Class<?> cls, String methodName, String methodSignature,
                                   String parameterTypes, Object[] params, Object returnValue, int enterResult) {}

  private static void onExceptionImpl(Object object, Class<?> cls, String methodName, String methodSignature,
                                      String parameterTypes, Object[] params, Throwable exception,
                                      int enterResult) {}
}
