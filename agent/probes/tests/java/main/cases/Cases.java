package cases;

import com.tessaro.probes.ClassRef;
import com.tessaro.probes.DiscardThrownException;
import com.tessaro.probes.InstanceOf;
import com.tessaro.probes.MethodName;
import com.tessaro.probes.MethodParameterTypes;
import com.tessaro.probes.MethodPattern;
import com.tessaro.probes.MethodSignature;
import com.tessaro.probes.MethodTimeMs;
import com.tessaro.probes.OnEnterResult;
import com.tessaro.probes.Out;
import com.tessaro.probes.Param;
import com.tessaro.probes.Params;
import com.tessaro.probes.RetransformIfInstanceOf;
import com.tessaro.probes.ReturnValue;
import com.tessaro.probes.This;
import com.tessaro.probes.ThrownException;
import java.lang.annotation.ElementType;

// One nested class per probe-class rule, each read on its own. The outer
// class has no method patterns and is no probe.
public class Cases {
  // ---------------------------------------------------------------- valid

  @MethodPattern("x.Y:foo()")
  public static class EnterOnly {
    public static void onEnter() {}
  }

  @Other(nested = {@Nested(value = "n", inner = @Nested2({1L, 2L}))}, numbers = {1, 2, 3},
      kind = ElementType.TYPE, type = String.class, text = "t")
  @MethodPattern({"java.io.File:delete(*)", "-java.io.File:exists()"})
  @Nested(value = "between", inner = @Nested2({3L}))
  @InstanceOf("java.io.File")
  @RetransformIfInstanceOf({" java.io.Closeable\t", "java.lang.Runnable"})
  @DiscardThrownException
  public static class Full {
    public static long onEnter(@This Object self, @Params @Out Object[] args, @Param(1) Object first,
        @MethodName String name, @MethodSignature String signature, @MethodParameterTypes String types,
        @ClassRef Class<?> type) throws java.io.IOException {
      return 0;
    }

    public static boolean onExit(@OnEnterResult long entered, @ReturnValue boolean value,
        @ThrownException Throwable thrown, @MethodTimeMs long time)
        throws java.io.IOException, InterruptedException {
      return value;
    }
  }

  @MethodPattern("x.Y:foo()")
  public static class EnterReturn {
    public static void onEnter() {}

    public static void onReturn() {}
  }

  @MethodPattern("x.Y:foo()")
  public static class EnterUncaught {
    public static void onEnter() {}

    public static void onUncaughtException() {}
  }

  @MethodPattern("x.Y:foo()")
  @DiscardThrownException
  public static class UncaughtIntDiscard {
    public static int onUncaughtException(@ThrownException Throwable thrown) {
      return 1;
    }
  }

  @MethodPattern("x.Y:foo()")
  public static class ReturnString {
    public static String onReturn(@ReturnValue String value) {
      return value;
    }
  }

  @MethodPattern("x.Y:foo()")
  public static class ThisObject {
    public static void onEnter(@This Object self) {}

    public static void onExit(@This Object self) {}
  }

  @MethodPattern("x.Y:foo()")
  public static class ThisString {
    public static void onEnter(@This String self) {}
  }

  @MethodPattern({"  -x.Y:foo() ", "not a pattern", "x.Y:bar(int)"})
  public static class PatternsMixed {
    public static void onEnter() {}
  }

  @MethodPattern("*:foo()")
  public static class StarPattern {
    public static void onEnter() {}
  }

  @MethodPattern("*:foo()")
  public static class StarPatternWithThis {
    public static void onEnter(@This String self) {}
  }

  @MethodPattern("*:foo()")
  @RetransformIfInstanceOf("java.lang.Runnable")
  public static class StarPatternRetransform {
    public static void onEnter() {}
  }

  @MethodPattern({})
  public static class EmptyPatterns {
    public static void onEnter() {}
  }

  // ---------------------------------------------------------------- faults

  @MethodPattern("x.Y:foo()")
  static class NotPublic {
    public static void onEnter() {}
  }

  @MethodPattern("x.Y:foo()")
  public static class TwoOnReturn {
    public static void onReturn() {}

    public static void onReturn(@ReturnValue int value) {}
  }

  @MethodPattern("x.Y:foo()")
  public static class TwoOnUncaught {
    public static void onUncaughtException() {}

    public static void onUncaughtException(@ThrownException Throwable thrown) {}
  }

  @MethodPattern("x.Y:foo()")
  public static class TwoOnExit {
    public static void onExit() {}

    public static void onExit(@ThrownException Throwable thrown) {}
  }

  @MethodPattern("x.Y:foo()")
  public static class Ext {
    public static void onUncaughtExceptionExt() {}
  }

  @MethodPattern("x.Y:foo()")
  public static class ReturnAndExit {
    public static void onReturn() {}

    public static void onExit() {}
  }

  @MethodPattern("x.Y:foo()")
  public static class EnterExitUncaught {
    public static void onEnter() {}

    public static void onExit() {}

    public static void onUncaughtException() {}
  }

  @MethodPattern("x.Y:foo()")
  public static class ExitUncaughtOnly {
    public static void onExit() {}

    public static void onUncaughtException() {}
  }

  @MethodPattern("x.Y:foo()")
  @DiscardThrownException
  public static class DiscardWithoutSlot {
    public static void onEnter() {}
  }

  @MethodPattern("x.Y:foo()")
  public static class NoCallbacks {
    public static void somethingElse() {}
  }

  @MethodPattern("x.Y:foo()")
  public static class UncaughtInt {
    public static int onUncaughtException() {
      return 0;
    }
  }

  @MethodPattern("x.Y:foo()")
  @DiscardThrownException
  public static class ReturnTypesDiffer {
    public static int onReturn(@ReturnValue int value) {
      return value;
    }

    public static String onUncaughtException(@ThrownException Throwable thrown) {
      return null;
    }
  }

  @MethodPattern("x.Y:foo()")
  public static class NotStatic {
    public void onEnter() {}

    static void onReturn() {}
  }

  @MethodPattern("x.Y:foo()")
  public static class EnterIntUnused {
    public static int onEnter() {
      return 0;
    }
  }

  @MethodPattern("x.Y:foo()")
  public static class ReturnStringMissing {
    public static String onReturn() {
      return null;
    }
  }

  @MethodPattern("x.Y:foo()")
  public static class ThisMismatch {
    public static void onEnter(@This String self) {}

    public static void onExit(@This Integer self) {}
  }

  @MethodPattern("x.Y:foo()")
  @InstanceOf("java.util.List")
  public static class InstanceOfThis {
    public static void onEnter(@This String self) {}

    public static void onExit(@This Object self) {}
  }

  @MethodPattern("x.Y:foo()")
  public static class OutOnReturn {
    public static void onReturn(@Params @Out Object[] args) {}
  }

  @MethodPattern("x.Y:foo()")
  public static class OutAlone {
    public static void onEnter(@Out Object value, @Out @This Object self) {}
  }

  @MethodPattern("x.Y:foo()")
  public static class NameTypes {
    public static void onEnter(@MethodParameterTypes int types, @MethodName Object name,
        @MethodSignature String signature, @ClassRef Object type) {}
  }

  @MethodPattern("x.Y:foo()")
  @DiscardThrownException
  public static class ExitDiscardNoThrown {
    public static void onExit() {}
  }

  @MethodPattern("x.Y:foo()")
  public static class EnterParameters {
    public static void onEnter(@Param(0) Object zero, @Params String[] wrong, @Params Object[] args,
        @Params Object[] again, @This int primitive, @This Object second, @ReturnValue Object value,
        @ThrownException Throwable thrown, @OnEnterResult Object result, @MethodTimeMs long time,
        @This @ReturnValue Object both, Object bare) {}
  }

  @MethodPattern("x.Y:foo()")
  public static class ExitParameters {
    public static int onEnter() {
      return 0;
    }

    public static void onExit(@ThrownException Exception wrong, @ThrownException Throwable thrown,
        @ThrownException Throwable again, @OnEnterResult long mismatch, @OnEnterResult int result,
        @OnEnterResult int again2, @MethodTimeMs int wrongTime, @MethodTimeMs long time,
        @MethodTimeMs long again3) {}
  }

  @MethodPattern("x.Y:foo()")
  public static class OnEnterResultWithoutEnter {
    public static void onReturn(@OnEnterResult Object result) {}
  }

  @MethodPattern("x.Y:foo()")
  public static class ThrownInReturn {
    public static void onReturn(@ThrownException Throwable thrown) {}
  }

  // ---------------------------------------------------------------- callbacks against spelled-out patterns

  @MethodPattern("x.Y:foo(short, float, int)")
  public static class FitWidening {
    public static void onEnter(@Param(1) long a, @Param(2) double b, @Param(3) Object c) {}
  }

  @MethodPattern({"x.Y:foo(*)", "x.Y:bar(int, *) java.*"})
  public static class FitWildcards {
    public static void onEnter(@Param(3) String third) {}

    public static void onExit(@ReturnValue Integer value) {}
  }

  @MethodPattern({"x.Y:foo(java.lang.String)", "-x.Y:bar()"})
  public static class FitExcluded {
    public static void onEnter(@Param(1) String key) {}
  }

  @MethodPattern("x.Y:foo(long)")
  public static class FitNarrowing {
    public static void onEnter(@Param(1) int value) {}
  }

  @MethodPattern("x.Y:foo() java.lang.String")
  public static class FitReturn {
    public static void onReturn(@ReturnValue Integer value) {}
  }

  @MethodPattern("x.Y:foo(int)")
  public static class FitExit {
    public static void onExit(@Param(2) Object second) {}
  }

  @MethodPattern({"x.Y:foo(int)", "x.Y:bar(java.lang.String)"})
  public static class FitSecondPattern {
    public static void onEnter(@Param(1) int value) {}
  }

  // ---------------------------------------------------------------- parameter annotations

  public static class Kinds {
    public static void mixed(@Param(2) @Out Object a, @Params @Out Object[] b, @Out Object c,
        @This @ReturnValue Object d, @ReturnValue @This Object e,
        @Other(nested = {@Nested(value = "n", inner = @Nested2({}))}, numbers = {7}, kind = ElementType.METHOD,
            type = Object.class, text = "x") @Param(1) int f, long g) {}

    public static void bare(int a, String b) {}

    public static void none() {}
  }
}
