// The runtime natives that answer questions about this JVM's classes and
// threads (a loaded class by name, whether the calling thread is excluded,
// threads whose sampled stack has not moved) and publish the agent's
// marker in the machine-wide table.
#include "db/DB.h"
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "foundation/UptimeProvider.h"
#include "startup/AgentGlobals.h"
#include "startup/CallbackNatives.h"
#include "startup/CoreNatives.h"
#include "startup/JvmtiUtils.h"
#include "startup/Markers.h"

namespace {

const char* const SOURCE = "CoreNatives";

jclass findLoadedClassImpl(JNIEnv* env, jstring nameString) {
  XStringImpl<char> name = createXS(env, nameString);
  if (ourJVMTI == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  // The frame takes the references with it.
  JvmtiArray<jclass> loaded;
  LocalRefFrame frame(env);
  check_JVMTI_error_impl(ourJVMTI->GetLoadedClasses(&loaded.count, &loaded.items), SOURCE, __LINE__);
  frame.hold(loaded.items, loaded.count);
  jclass found = nullptr;
  for (jint i = 0; i < loaded.count && found == nullptr; i++) {
    if (getClassNameJvmti(loaded.items[i], "") == name) {
      found = loaded.items[i];
    } else {
      frame.drop(i);
    }
  }
  return static_cast<jclass>(frame.popKeeping(found));
}

jintArray getFrozenThreadsImplBody(JNIEnv* env, jlong ms) {
  XVector<int, 10> records;
  {
    LockHolder lock(&ourLock, "CoreNatives:1835");
    long now = ourUptimeProvider.getUptimeNs();
    // Wide enough for any ms the Java side passes (Long.MAX_VALUE: never).
    __int128 before = static_cast<__int128>(now) - static_cast<__int128>(ms) * 1000000;
    forEachLiveThreadInfo([&](ThreadInfo* info) {
      long since = info->frozenSinceUptime;
      if (info->frozenFrame <= 0 || since <= 0 || since >= before) return;
      records.push(info->trn);
      records.push(info->frozenFrame);
      records.push(static_cast<int>(since & 0xFFFFFFFFL));
      records.push(static_cast<int>(since >> 32));
    });
  }
  return newJIntArray(env, &records);
}

}  // namespace

extern "C" JNIEXPORT jclass JNICALL Java_com_tessaro_runtime_Callback_findLoadedClass(JNIEnv* env, jclass,
                                                                                    jstring className) {
  return guardNative(env, SOURCE, __LINE__, jclass(), [&] { return findLoadedClassImpl(env, className); });
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_tessaro_runtime_Callback_shouldSkipThread(JNIEnv* env, jclass) {
  return guardNative(env, SOURCE, __LINE__, jboolean(JNI_FALSE), [&]() -> jboolean {
    // Without the agent no thread has a ThreadInfo.
    ThreadInfo* info = ourJVMTI == nullptr ? nullptr : getThreadInfoJvmti(env, nullptr);
    return info != nullptr && info->excluded ? JNI_TRUE : JNI_FALSE;
  });
}

extern "C" JNIEXPORT jintArray JNICALL Java_com_tessaro_runtime_Callback_getFrozenThreadsImpl(JNIEnv* env, jclass,
                                                                                            jlong ms) {
  return guardNative(env, SOURCE, __LINE__, jintArray(), [&] { return getFrozenThreadsImplBody(env, ms); });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_createMarker(JNIEnv* env, jclass, jint port,
                                                                               jint flags) {
  guardNative(env, SOURCE, __LINE__, [&] {
    if (ourDB == nullptr) {
      throwException(env, "must run with the profiler agent");
      return;
    }
    XStringImpl<char> sessionName = ourDB->sessionName;
    createMarker(port, flags, sessionName);
  });
}
