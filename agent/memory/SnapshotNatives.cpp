// The runtime natives that capture and find snapshots and advance the
// object generation.
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "foundation/XLock.h"
#include "memory/Generations.h"
#include "memory/SnapshotCapture.h"
#include "startup/CallbackNatives.h"
#include "startup/CpuProfilingNatives.h"
#include "startup/FaultInjection.h"

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_runtime_Callback_captureSnapshot(JNIEnv* env, jclass,
                                                                                       jstring path, jint option,
                                                                                       jlong flags) {
  return guardNative(env, "CoreNatives", 765, static_cast<jstring>(nullptr), [&] {
    // As a capture of a large heap takes.
    if (isFaultInjected("snapshot capture is slow")) x_sleep_ms(12000);
    return captureSnapshotJVMTI(env, path, option, flags);
  });
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_tessaro_runtime_Callback_findSnapshot(JNIEnv* env, jclass,
                                                                                     jstring path) {
  return guardNative(env, "CoreNatives", 798, static_cast<jboolean>(JNI_FALSE), [&] {
    XStringImpl<char> text = createXS(env, path);
    LockHolder lock(&ourLock, "CoreNatives:798");
    return static_cast<jboolean>(findSnapshot(lock, text) ? JNI_TRUE : JNI_FALSE);
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_advanceGeneration(JNIEnv* env, jclass,
                                                                                     jstring description) {
  guardNative(env, "CoreNatives", 810, [&] {
    XStringImpl<char> text = createXS(env, description);
    int id;
    {
      LockHolder lock(&ourLock, "CoreNatives:810");
      Generations::advanceGeneration(lock, env, text);
      id = Generations::getCurrentGenerationID();
    }
    XStringImpl<char> detail("#");
    detail.appendLong(id);
    writeLogMessage(env, "Generation advanced", detail + ": " + text);
  });
}
