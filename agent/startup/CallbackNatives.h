// The runtime natives of com.tessaro.runtime.Callback: every one exported
// under its JNI name and listed in ourAgentNativeMethods for RegisterNatives
// at VM start. The list itself is CallbackNativeList.h.
#pragma once

#include <jni.h>

#define KPX_NATIVE(kind, name, signature, ret, params) \
  extern "C" JNIEXPORT ret JNICALL Java_com_tessaro_runtime_Callback_##name params;
#include "startup/CallbackNativeList.h"
#undef KPX_NATIVE

extern const JNINativeMethod ourAgentNativeMethods[];
extern const int ourAgentNativeMethodCount;

// The Java exception of a native whose subsystem is not built yet.
void nativeNotBuilt(JNIEnv* env, const char* name);
