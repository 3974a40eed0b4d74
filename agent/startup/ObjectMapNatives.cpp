// The runtime natives of the object maps for probe callbacks; each runs in
// the entry guard.
#include <jni.h>

#include "foundation/Guard.h"
#include "probes/JavaObjectMap.h"
#include "startup/CallbackNatives.h"

namespace {

const char* const SOURCE = "JavaObjectMap";

}  // namespace

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_runtime_Callback_createObjectMap(JNIEnv* env, jclass) {
  return guardNative(env, SOURCE, __LINE__, jlong(0), [&] { return JavaObjectMap::createMap(); });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_deleteObjectMap(JNIEnv* env, jclass,
                                                                                  jlong handle) {
  guardNative(env, SOURCE, __LINE__, [&] { JavaObjectMap::deleteMap(handle); });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_runtime_Callback_objectGetID(JNIEnv* env, jclass,
                                                                              jobject object) {
  return guardNative(env, SOURCE, __LINE__, jlong(0), [&] { return getPersistentObjectID(object); });
}

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_runtime_Callback_objectMapGet(JNIEnv* env, jclass, jlong handle,
                                                                              jobject object) {
  return guardNative(env, SOURCE, __LINE__, jint(0), [&] { return JavaObjectMap::get(handle, object); });
}

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_runtime_Callback_objectMapPut(JNIEnv* env, jclass, jlong handle,
                                                                              jobject object, jint value,
                                                                              jboolean check, jint expected) {
  return guardNative(env, SOURCE, __LINE__, jint(0),
                     [&] { return JavaObjectMap::put(handle, object, value, check == JNI_TRUE, expected); });
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_tessaro_runtime_Callback_isLiveObjectID(JNIEnv*, jclass, jlong) {
  return JNI_FALSE;
}
