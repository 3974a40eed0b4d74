// The JNI allocation functions redirected to wrappers that call the JVM's
// own function and record a non-null result. A recording failure is logged
// and lost; the JVM's result always goes back unchanged.
#include <jni.h>
#include <jvmti.h>

#include <cstdarg>

#include "foundation/Guard.h"
#include "memory/AllocationHooks.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"

namespace {

const char* const SOURCE = "JniAllocationWrappers";

// The JVM's table, never changed; the installed table with the wrappers.
jniNativeInterface* ourJvmJniFunctions = nullptr;
jniNativeInterface* ourRedirectedJniFunctions = nullptr;

template <class T>
T recorded(JNIEnv* env, T result) {
  if (result != nullptr) runGuarded(SOURCE, __LINE__, [&] { kpxInitImpl(env, result, nullptr, 0, 0, 0, 0); });
  return result;
}

jclass JNICALL jniRedirectDefineClass(JNIEnv* env, const char* name, jobject loader, const jbyte* bytes, jsize length) {
  return recorded(env, ourJvmJniFunctions->DefineClass(env, name, loader, bytes, length));
}

jobject JNICALL jniRedirectAllocObject(JNIEnv* env, jclass klass) {
  return recorded(env, ourJvmJniFunctions->AllocObject(env, klass));
}

jobject JNICALL jniRedirectNewObjectV(JNIEnv* env, jclass klass, jmethodID constructor, va_list arguments) {
  return recorded(env, ourJvmJniFunctions->NewObjectV(env, klass, constructor, arguments));
}

jobject JNICALL jniRedirectNewObject(JNIEnv* env, jclass klass, jmethodID constructor, ...) {
  va_list arguments;
  va_start(arguments, constructor);
  jobject result = ourJvmJniFunctions->NewObjectV(env, klass, constructor, arguments);
  va_end(arguments);
  return recorded(env, result);
}

jobject JNICALL jniRedirectNewObjectA(JNIEnv* env, jclass klass, jmethodID constructor, const jvalue* arguments) {
  return recorded(env, ourJvmJniFunctions->NewObjectA(env, klass, constructor, arguments));
}

jstring JNICALL jniRedirectNewString(JNIEnv* env, const jchar* chars, jsize length) {
  return recorded(env, ourJvmJniFunctions->NewString(env, chars, length));
}

jstring JNICALL jniRedirectNewStringUtf(JNIEnv* env, const char* bytes) {
  return recorded(env, ourJvmJniFunctions->NewStringUTF(env, bytes));
}

jobjectArray JNICALL jniRedirectNewObjectArray(JNIEnv* env, jsize length, jclass klass, jobject initial) {
  return recorded(env, ourJvmJniFunctions->NewObjectArray(env, length, klass, initial));
}

#define KPX_ARRAY_WRAPPER(Type, Kind) \
  Type JNICALL jniRedirectNew##Kind##Array(JNIEnv* env, jsize length) { \
    return recorded(env, ourJvmJniFunctions->New##Kind##Array(env, length)); \
  }
KPX_ARRAY_WRAPPER(jbooleanArray, Boolean)
KPX_ARRAY_WRAPPER(jbyteArray, Byte)
KPX_ARRAY_WRAPPER(jcharArray, Char)
KPX_ARRAY_WRAPPER(jshortArray, Short)
KPX_ARRAY_WRAPPER(jintArray, Int)
KPX_ARRAY_WRAPPER(jlongArray, Long)
KPX_ARRAY_WRAPPER(jfloatArray, Float)
KPX_ARRAY_WRAPPER(jdoubleArray, Double)
#undef KPX_ARRAY_WRAPPER

}  // namespace

void redirectJniFunctions() {
  check_JVMTI_error_impl(ourJVMTI->GetJNIFunctionTable(&ourJvmJniFunctions), SOURCE, __LINE__);
  check_JVMTI_error_impl(ourJVMTI->GetJNIFunctionTable(&ourRedirectedJniFunctions), SOURCE, __LINE__);
  jniNativeInterface* t = ourRedirectedJniFunctions;
  t->DefineClass = jniRedirectDefineClass;
  t->AllocObject = jniRedirectAllocObject;
  t->NewObject = jniRedirectNewObject;
  t->NewObjectV = jniRedirectNewObjectV;
  t->NewObjectA = jniRedirectNewObjectA;
  t->NewString = jniRedirectNewString;
  t->NewStringUTF = jniRedirectNewStringUtf;
  t->NewObjectArray = jniRedirectNewObjectArray;
  t->NewBooleanArray = jniRedirectNewBooleanArray;
  t->NewByteArray = jniRedirectNewByteArray;
  t->NewCharArray = jniRedirectNewCharArray;
  t->NewShortArray = jniRedirectNewShortArray;
  t->NewIntArray = jniRedirectNewIntArray;
  t->NewLongArray = jniRedirectNewLongArray;
  t->NewFloatArray = jniRedirectNewFloatArray;
  t->NewDoubleArray = jniRedirectNewDoubleArray;
  check_JVMTI_error_impl(ourJVMTI->SetJNIFunctionTable(ourRedirectedJniFunctions), SOURCE, __LINE__);
}

void restoreJniFunctions() {
  if (ourJvmJniFunctions == nullptr) return;
  check_JVMTI_error_impl(ourJVMTI->SetJNIFunctionTable(ourJvmJniFunctions), SOURCE, __LINE__);
}
