// The registration table of the runtime natives, the natives not built yet
// (each raises a RuntimeException naming itself), and the agent's status
// getters.
#include "startup/CallbackNatives.h"

#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/Options.h"

#define KPX_NATIVE(kind, name, signature, ret, params)     \
  {const_cast<char*>(#name), const_cast<char*>(signature), \
   reinterpret_cast<void*>(&Java_com_tessaro_runtime_Callback_##name)},
const JNINativeMethod ourAgentNativeMethods[] = {
#include "startup/CallbackNativeList.h"
};
#undef KPX_NATIVE

const int ourAgentNativeMethodCount = sizeof(ourAgentNativeMethods) / sizeof(ourAgentNativeMethods[0]);

void nativeNotBuilt(JNIEnv* env, const char* name) {
  guardNative(env, "CallbackNatives", __LINE__, [&] {
    throwException(env, XStringImpl<char>("native method Callback.") + name + " is not available in this build");
  });
}

#define KPX_DEFINE_BUILT(name, ret, params)
#define KPX_DEFINE_STUB(name, ret, params)                                           \
  extern "C" JNIEXPORT ret JNICALL Java_com_tessaro_runtime_Callback_##name params { \
    nativeNotBuilt(env, #name);                                                      \
    return ret();                                                                    \
  }
#define KPX_NATIVE(kind, name, signature, ret, params) KPX_DEFINE_##kind(name, ret, params)
#include "startup/CallbackNativeList.h"
#undef KPX_NATIVE

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_runtime_Callback_getCapabilities(JNIEnv*, jclass) {
  return ourCapabilities;
}

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_runtime_Callback_getStatus(JNIEnv*, jclass) { return ourStatus; }

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_runtime_Callback_getPhase(JNIEnv*, jclass) {
  jvmtiPhase phase = JVMTI_PHASE_DEAD;
  if (ourJVMTI != nullptr) ourJVMTI->GetPhase(&phase);
  return phase;
}

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_runtime_Callback_getTelemetryPeriodMs(JNIEnv*, jclass) {
  return ourOptions.telemetryPeriodMs;
}
