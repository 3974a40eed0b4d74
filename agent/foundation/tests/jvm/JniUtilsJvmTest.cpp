// The JNI helpers against a real JVM started by this program with
// -Xcheck:jni: the edge cases of each helper, and not one warning of the
// JNI checker (it prints them on the process's output, which the test
// captures while the helpers run).
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/foundation/tests/LogCapture.h"
#include "foundation/JniUtils.h"

namespace kpxtest {
namespace {

using testing::HasSubstr;

typedef jint (*CreateJavaVM)(JavaVM**, void**, void*);

JavaVM* ourVm = nullptr;
std::string ourOutputPath;
int ourSavedOut = -1;
int ourSavedErr = -1;

// The process's output (the JVM's, the checker's warnings and the test's
// own reports) goes to a fresh file while a case runs.
void captureOutput() {
  fflush(stdout);
  fflush(stderr);
  int fd = open(ourOutputPath.c_str(), O_WRONLY | O_TRUNC);
  dup2(fd, 1);
  dup2(fd, 2);
  close(fd);
}

void restoreOutput() {
  fflush(stdout);
  fflush(stderr);
  dup2(ourSavedOut, 1);
  dup2(ourSavedErr, 2);
}

class JniEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    void* libjvm = dlopen(KPX_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(libjvm, nullptr) << dlerror();
    CreateJavaVM create = reinterpret_cast<CreateJavaVM>(dlsym(libjvm, "JNI_CreateJavaVM"));
    ASSERT_NE(create, nullptr);
    char pattern[] = "/tmp/kpxjnioutXXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    ourOutputPath = pattern;
    ourSavedOut = dup(1);
    ourSavedErr = dup(2);
    captureOutput();
    // The JVM is made off the primordial thread, as the java launcher does.
    std::thread([&] {
      JavaVMOption options[] = {{const_cast<char*>("-Xcheck:jni"), nullptr}, {const_cast<char*>("-Xmx64m"), nullptr}};
      JavaVMInitArgs args;
      args.version = JNI_VERSION_1_8;
      args.nOptions = 2;
      args.options = options;
      args.ignoreUnrecognized = JNI_FALSE;
      JNIEnv* env = nullptr;
      ASSERT_EQ(create(&ourVm, reinterpret_cast<void**>(&env), &args), JNI_OK);
      ourVm->DetachCurrentThread();
    }).join();
  }
  void TearDown() override {
    restoreOutput();
    unlink(ourOutputPath.c_str());
  }
};

[[maybe_unused]] testing::Environment* const ourEnvironment = testing::AddGlobalTestEnvironment(new JniEnvironment);

std::string capturedOutput() {
  std::ifstream in(ourOutputPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class JniUtilsJvmTest : public testing::Test {
 protected:
  void SetUp() override {
    captureOutput();
    ASSERT_NE(ourVm, nullptr);
    ASSERT_EQ(ourVm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr), JNI_OK);
    ASSERT_EQ(env->PushLocalFrame(64), JNI_OK);
  }
  void TearDown() override {
    EXPECT_FALSE(env->ExceptionCheck());
    env->ExceptionClear();
    env->PopLocalFrame(nullptr);
    restoreOutput();
    std::string output = capturedOutput();
    fputs(output.c_str(), stdout);
    EXPECT_EQ(output.find("WARNING"), std::string::npos);
  }

  void raise(const char* className, const char* message) {
    jclass cls = env->FindClass(className);
    ASSERT_NE(cls, nullptr);
    if (message != nullptr) {
      env->ThrowNew(cls, message);
    } else {
      jmethodID constructor = env->GetMethodID(cls, "<init>", "()V");
      env->Throw(static_cast<jthrowable>(env->NewObject(cls, constructor)));
    }
    env->DeleteLocalRef(cls);
  }

  // The pending exception's message, cleared.
  std::string takePending() {
    jthrowable pending = env->ExceptionOccurred();
    if (pending == nullptr) return "<none>";
    env->ExceptionClear();
    return getExceptionMessage(env, pending).text;
  }

  JNIEnv* env = nullptr;
};

TEST_F(JniUtilsJvmTest, StringsBothWays) {
  EXPECT_EQ(newJavaString(env, static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(createXS(env, nullptr).length, 0);
  EXPECT_EQ(createXSPtr(env, nullptr), nullptr);
  // Modified UTF-8 passes unchanged: "é" and an embedded NUL as C0 80.
  const char* text = "caf\xc3\xa9 \xc0\x80 end";
  jstring string = newJavaString(env, text);
  ASSERT_NE(string, nullptr);
  EXPECT_EQ(env->GetStringLength(string), 10);
  EXPECT_STREQ(createXS(env, string).text, text);
  XStringImpl<char>* copy = createXSPtr(env, string);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->text, text);
  delete copy;
}

TEST_F(JniUtilsJvmTest, ExceptionMessages) {
  raise("java/lang/IllegalStateException", "bad");
  EXPECT_EQ(takePending(), "java.lang.IllegalStateException: bad");
  raise("java/lang/NullPointerException", nullptr);
  EXPECT_EQ(takePending(), "");
}

TEST_F(JniUtilsJvmTest, AssertJniReportsAndLeavesTheExceptionPending) {
  EXPECT_EQ(logAppendedBy([&] { assertJniImpl(env, "Caller", 12); }), "");
  raise("java/lang/IllegalStateException", "bad");
  std::string report = failureReport([&] { assertJniImpl(env, "Caller", 12); });
  EXPECT_THAT(report, HasSubstr("error at JniUtils:48: assertJni failed at Caller:12\n"
                                "java.lang.IllegalStateException: bad"));
  EXPECT_EQ(takePending(), "java.lang.IllegalStateException: bad");
}

TEST_F(JniUtilsJvmTest, FindClassOfAMissingClassLogsAndFails) {
  jclass found = findClass(env, "java/lang/String");
  EXPECT_NE(found, nullptr);
  std::string report = failureReport([&] { findClass(env, "no/such/Klass"); });
  EXPECT_THAT(report, HasSubstr("findClass failed: no/such/Klass"));
  EXPECT_THAT(
      report,
      HasSubstr(
          "error at JniUtils:48: assertJni failed at JniUtils:124\njava.lang.NoClassDefFoundError: no/such/Klass"));
  EXPECT_THAT(takePending(), HasSubstr("NoClassDefFoundError"));
}

TEST_F(JniUtilsJvmTest, ArraysBothWays) {
  XVector<int, 10> ints;
  ints.push(7);
  jintArray empty = env->NewIntArray(0);
  fillVectorFromJArray(env, &ints, empty);
  EXPECT_EQ(ints.length, 1);
  XVector<int, 10> three;
  three.push(1);
  three.push(-2);
  three.push(3);
  jintArray javaInts = newJIntArray(env, &three);
  ASSERT_NE(javaInts, nullptr);
  fillVectorFromJArray(env, &ints, javaInts);
  ASSERT_EQ(ints.length, 4);
  EXPECT_EQ(ints[0], 7);
  EXPECT_EQ(ints[1], 1);
  EXPECT_EQ(ints[2], -2);
  EXPECT_EQ(ints[3], 3);

  XVector<unsigned char, 10> bytes;
  for (int i = 0; i < 300; i++) bytes.push(static_cast<unsigned char>(i));
  jbyteArray javaBytes = newJByteArray(env, &bytes);
  ASSERT_NE(javaBytes, nullptr);
  XVector<unsigned char, 10> back;
  fillVectorFromJArray(env, &back, javaBytes);
  ASSERT_EQ(back.length, 300);
  EXPECT_EQ(back[255], 255);
  EXPECT_EQ(back[256], 0);

  XVectorSafe<XStringImpl<char> > none;
  jobjectArray emptyStrings = newStringArray(env, &none);
  ASSERT_NE(emptyStrings, nullptr);
  EXPECT_EQ(env->GetArrayLength(emptyStrings), 0);
  XVectorSafe<XStringImpl<char> > strings;
  strings.push("a");
  strings.push("");
  strings.push("c\xc3\xa9");
  jobjectArray javaStrings = newStringArray(env, &strings);
  env->SetObjectArrayElement(javaStrings, 1, nullptr);
  XVectorSafe<XStringImpl<char> > read;
  read.push("first");
  fillStringVectorFromJArray(env, javaStrings, &read);
  ASSERT_EQ(read.length, 4);
  EXPECT_STREQ(read[1].text, "a");
  EXPECT_STREQ(read[2].text, "");
  EXPECT_STREQ(read[3].text, "c\xc3\xa9");

  EXPECT_AGENT_FAILURE(fillVectorFromJArray<int>(env, &ints, nullptr), "assertion failed: value is NULL");
  EXPECT_AGENT_FAILURE(fillStringVectorFromJArray(env, nullptr, &read), "assertion failed: value is NULL");
  EXPECT_AGENT_FAILURE(newStringArray(env, nullptr), "assertion failed: value is NULL");
}

TEST_F(JniUtilsJvmTest, RaisedExceptionsAndRetransformCleanup) {
  throwException(env, "plain text");
  EXPECT_EQ(takePending(), "java.lang.RuntimeException: plain text");
  throwExceptionAssertionFailed(env);
  EXPECT_EQ(takePending(), "java.lang.RuntimeException: assertion failed in native code; see agent log for detail");
  throwOutOfMemoryException(env);
  EXPECT_EQ(takePending(), "java.lang.RuntimeException: db::oome");

  EXPECT_EQ(logAppendedBy([&] { cleanupAfterRetransformClassesFailure(env); }), "");
  raise("java/lang/UnsupportedOperationException", "no");
  EXPECT_THAT(logAppendedBy([&] { cleanupAfterRetransformClassesFailure(env); }),
              HasSubstr("warning: (additional info) retransform failed with JNI exception"));
  EXPECT_FALSE(env->ExceptionCheck());
}

// The classes as JVMTI hands them out, local references of the caller's
// frame, each held by the frame; the array goes at once.
jint holdLoadedClasses(jvmtiEnv* jvmti, LocalRefFrame* frame, std::vector<jclass>* classes) {
  jint count = 0;
  jclass* loaded = nullptr;
  if (jvmti->GetLoadedClasses(&count, &loaded) != JVMTI_ERROR_NONE) return -1;
  frame->hold(loaded, count);
  classes->assign(loaded, loaded + count);
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(loaded));
  return count;
}

// An array held while another frame's array is still live, as a capture
// holds the suspended threads while it lists them again: the checker
// counts both against the inner frame. Each element makes and deletes a
// reference; one class is kept past the frame.
TEST_F(JniUtilsJvmTest, LocalRefFramesHoldArraysInsideFramesThatHoldArrays) {
  jvmtiEnv* jvmti = nullptr;
  ASSERT_EQ(ourVm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_1), JNI_OK);
  {
    LocalRefFrame outer(env);
    std::vector<jclass> held;
    ASSERT_GT(holdLoadedClasses(jvmti, &outer, &held), 100);
    jclass kept = nullptr;
    {
      LocalRefFrame inner(env);
      std::vector<jclass> again;
      ASSERT_GT(holdLoadedClasses(jvmti, &inner, &again), 100);
      for (jclass cls : again) {
        jclass superclass = env->GetSuperclass(cls);
        if (superclass != nullptr) env->DeleteLocalRef(superclass);
      }
      jclass string = env->FindClass("java/lang/String");
      for (jclass cls : again) {
        if (env->IsSameObject(cls, string)) kept = cls;
      }
      env->DeleteLocalRef(string);
      ASSERT_NE(kept, nullptr);
      kept = static_cast<jclass>(inner.popKeeping(kept));
    }
    // The kept class lives in the frame that was current at the call.
    EXPECT_NE(env->GetMethodID(kept, "length", "()I"), nullptr);
    env->DeleteLocalRef(kept);
    for (jclass cls : held) EXPECT_EQ(env->GetObjectRefType(cls), JNILocalRefType);
    outer.drop(0);
  }
}

}  // namespace
}  // namespace kpxtest
