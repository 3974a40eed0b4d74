// The entry guard: every kind of failure is caught and reported at the
// entry's place; natives leave the matching Java exception pending.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "foundation/Guard.h"
#include "foundation/XString.h"

namespace {

// A JNI function table with just what the guard calls, recording the calls.
struct FakeJvm {
  static inline bool pending = false;
  static inline std::vector<std::string> thrown;
  static inline std::vector<std::string> foundClasses;
  static inline int cleared = 0;

  static jboolean JNICALL exceptionCheck(JNIEnv*) { return pending ? JNI_TRUE : JNI_FALSE; }
  static void JNICALL exceptionClear(JNIEnv*) {
    pending = false;
    cleared++;
  }
  static jclass JNICALL findClass(JNIEnv*, const char* name) {
    foundClasses.push_back(name);
    static int token;
    return reinterpret_cast<jclass>(&token);
  }
  static jobject JNICALL newGlobalRef(JNIEnv*, jobject ref) { return ref; }
  static void JNICALL deleteLocalRef(JNIEnv*, jobject) {}
  static jint JNICALL throwNew(JNIEnv*, jclass, const char* message) {
    thrown.push_back(message);
    pending = true;
    return 0;
  }

  FakeJvm() {
    std::memset(&table, 0, sizeof(table));
    table.ExceptionCheck = exceptionCheck;
    table.ExceptionClear = exceptionClear;
    table.FindClass = findClass;
    table.NewGlobalRef = newGlobalRef;
    table.DeleteLocalRef = deleteLocalRef;
    table.ThrowNew = throwNew;
    env.functions = &table;
    pending = false;
    thrown.clear();
    cleared = 0;
  }

  JNINativeInterface_ table;
  JNIEnv env;
};

const char* const ASSERTION_TEXT = "assertion failed in native code; see agent log for detail";

TEST(Guard, NativesTurnEveryFailureIntoAJavaException) {
  struct Case {
    std::function<jint()> body;
    jint result;
    const char* javaMessage;  // null: nothing thrown
  } cases[] = {
      {[] { return 42; }, 42, nullptr},
      {[]() -> jint { XStringImpl<char>("abc").charAt(7); return 1; }, -1, ASSERTION_TEXT},
      {[]() -> jint { throw std::bad_alloc(); }, -1, "db::oome"},
      {[]() -> jint { throw std::runtime_error("foreign"); }, -1, ASSERTION_TEXT},
      {[]() -> jint { throw 7; }, -1, ASSERTION_TEXT},
  };
  for (const Case& c : cases) {
    FakeJvm jvm;
    jint result = 0;
    std::string logged = kpxtest::logAppendedBy([&] { result = guardNative(&jvm.env, "CoreNatives", 1042, jint(-1), c.body); });
    EXPECT_EQ(result, c.result);
    if (c.javaMessage == nullptr) {
      EXPECT_TRUE(FakeJvm::thrown.empty());
      EXPECT_EQ(logged.find("exception caught"), std::string::npos);
    } else {
      EXPECT_EQ(FakeJvm::thrown, std::vector<std::string>{c.javaMessage});
      EXPECT_NE(logged.find("] error: exception caught at CoreNatives:1042\n"), std::string::npos) << logged;
    }
  }
}

TEST(Guard, AJavaExceptionAlreadyPendingIsReplaced) {
  FakeJvm jvm;
  FakeJvm::pending = true;
  guardNative(&jvm.env, "Natives", 51, [] { throw KPXRuntimeException(); });
  EXPECT_EQ(FakeJvm::cleared, 1);
  EXPECT_EQ(FakeJvm::thrown, std::vector<std::string>{ASSERTION_TEXT});
  EXPECT_TRUE(FakeJvm::pending);
}

TEST(Guard, CallbacksReportAndCarryOn) {
  struct Case {
    std::function<void()> body;
    bool completed;
  } cases[] = {
      {[] {}, true},
      {[] { Logger::error("bad state", "Callback", 3); }, false},
      {[] { throw std::bad_alloc(); }, false},
      {[] { throw std::logic_error("x"); }, false},
  };
  for (const Case& c : cases) {
    bool completed = !c.completed;
    std::string logged = kpxtest::logAppendedBy([&] { completed = guardCallback("Sampler", 77, c.body); });
    EXPECT_EQ(completed, c.completed);
    EXPECT_EQ(logged.find("error: exception caught at Sampler:77") != std::string::npos, !c.completed) << logged;
  }
  EXPECT_EQ(runGuarded("X", 1, [] { throw std::bad_alloc(); }), GuardOutcome::OutOfMemory);
  EXPECT_EQ(runGuarded("X", 1, [] { throw KPXRuntimeException(); }), GuardOutcome::AssertionFailed);
  EXPECT_EQ(runGuarded("X", 1, [] { throw 1.5; }), GuardOutcome::OtherFailure);
}

}  // namespace
