#include "startup/CpuProfilingNatives.h"

#include "cpu/CountingSupport.h"
#include "cpu/CpuProfilingState.h"
#include "cpu/JavaSampling.h"
#include "cpu/ThreadInfo.h"
#include "cpu/Tracing.h"
#include "classfile/CallbackRedefinition.h"
#include "classfile/RetransformRules.h"
#include "db/Clearing.h"
#include "db/PlayerEventAdding.h"
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/Logger.h"
#include "foundation/UptimeProvider.h"
#include "probes/TopProbe.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/AttachRetransformation.h"
#include "startup/CallbackNatives.h"
#include "startup/CoreNatives.h"
#include "startup/SamplingSettings.h"

namespace {

const char* const SOURCE = "CoreNatives";
const long CPU_MODE_MASK = 0x100c;
const long CPU_SAMPLING = 0x4;
const long CPU_TRACING = 0xc;
const long CALL_COUNTING = 0x1004;
const long SAMPLING_MODE_BITS = 0x60000;

bool isValidMode(long mode) {
  return (mode & ~SAMPLING_MODE_BITS) == CPU_SAMPLING || mode == CPU_TRACING || mode == CALL_COUNTING;
}

const char* modeName(long mode, bool lowerCaseCounting) {
  if ((mode & CPU_MODE_MASK) == CPU_TRACING) return "CPU tracing";
  if ((mode & CPU_MODE_MASK) == CALL_COUNTING) return lowerCaseCounting ? "call counting" : "Call counting";
  return "CPU sampling";
}

// The Java side prepares tracing; true when it can write caller lines.
bool setUpTracingInJava(JNIEnv* env) {
  if (ourClassCoreGlobalRef == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  jmethodID method = env->GetStaticMethodID(ourClassCoreGlobalRef, "setupTracing", "()Z");
  assertJniImpl(env, SOURCE, __LINE__);
  jboolean answer = env->CallStaticBooleanMethod(ourClassCoreGlobalRef, method);
  assertJniImpl(env, SOURCE, __LINE__);
  return answer == JNI_TRUE;
}

}  // namespace

void writeLogMessage(JNIEnv* env, const XStringImpl<char>& message, const XStringImpl<char>& detail) {
  XStringImpl<char> line = detail.length != 0 ? message + ": " + detail : message;
  Logger::message(line);
  PlayerEventAdding::addMessage(env, XStringImpl<char>("Profiler"), message, detail);
}

XStringImpl<char> startCpuProfilingImpl(JNIEnv* env, long mode, const XStringImpl<char>* settings,
                                        XStringImpl<char>* applied) {
  if (env == nullptr || ourJVMTI == nullptr || !isValidMode(mode)) Logger::error("assertion failed", SOURCE, __LINE__);
  long kind = mode & CPU_MODE_MASK;
  if (kind == CALL_COUNTING && !CountingSupportBase::ensureUnsafeCreated(NoLock(), env)) {
    return XStringImpl<char>("call counting is not available in this JVM");
  }
  {
    LockHolder lock(&ourLock, "CoreNatives:453");
    CpuTracingPseudoLockScope pseudoLock;
    long running = ourStatus & CPU_MODE_MASK;
    if (running == CPU_SAMPLING) return XStringImpl<char>("CPU profiling (sampling) already started");
    if (running == CPU_TRACING) return XStringImpl<char>("CPU profiling (tracing) already started");
    if (running == CALL_COUNTING) return XStringImpl<char>("CPU profiling (call counting) already started");
    if (kind == CPU_SAMPLING) {
      XStringImpl<char> error = ourJavaSampling.startSamplerForCpu(lock, env, mode & SAMPLING_MODE_BITS, settings);
      if (error.length != 0) return error;
    }
    clearCpuDataImpl(lock);
    clearAutoProbeEvents();
    XStringImpl<char> text = readCpuProfilingSettingsAndReloadFilters(mode & ~SAMPLING_MODE_BITS, settings);
    if (applied != nullptr) *applied = text;
    ourStatus |= mode & ~SAMPLING_MODE_BITS;
    ourLastCpuProfilingMode = mode;
    ourCpuTracingGeneration++;
  }
  if (kind == CPU_SAMPLING) {
    if (isModeAutoProbesActive()) retransformAutoProbes(env);
    return XStringImpl<char>();
  }
  if (kind == CPU_TRACING) {
    // Java code runs here, so outside ourLock; the hooks are still empty.
    Logger::message("Setting up tracing...");
    bool lines = setUpTracingInJava(env);
    {
      LockHolder lock(&ourLock, "CoreNatives:tracing");
      ourTracingCanSetLineNumbers = lines;
    }
    if (!lines) Logger::message("warning: lines not available (no Unsafe)");
    retransformClassesWithLargeMethods(env);
  }
  {
    LockHolder lock(&ourLock, "CoreNatives:513");
    redefineCallback(env);
  }
  if (isModeAutoProbesActive()) retransformAutoProbes(env);
  retransformClassesLoadedBeforeAgentAttached(env);
  return XStringImpl<char>();
}

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_runtime_Callback_startCpuProfiling(JNIEnv* env, jclass,
                                                                                         jlong mode, jstring settings) {
  return guardNative(env, SOURCE, __LINE__, static_cast<jstring>(nullptr), [&]() -> jstring {
    if (!isValidMode(mode)) {
      XStringImpl<char> text("Invalid mode: ");
      text.appendLong(mode);
      return newJavaString(env, text);
    }
    if ((mode & CPU_MODE_MASK) != CPU_SAMPLING && (ourCapabilities & CAPABILITY_TRACING) == 0) {
      return newJavaString(env, XStringImpl<char>(modeName(mode, false)) +
                                    " was disabled with startup option 'disabletracing' or 'disableall'");
    }
    XStringImpl<char> settingsText;
    bool hasSettings = settings != nullptr;
    if (hasSettings) settingsText = createXS(env, settings);
    XStringImpl<char> applied;
    XStringImpl<char> reason = startCpuProfilingImpl(env, mode, hasSettings ? &settingsText : nullptr, &applied);
    if (reason.length != 0) {
      XStringImpl<char> message = XStringImpl<char>("Cannot start ") + modeName(mode, true);
      writeLogMessage(env, message, reason);
      return newJavaString(env, message + ": " + reason);
    }
    writeLogMessage(env, XStringImpl<char>(modeName(mode, false)) + " started", applied);
    return nullptr;
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_stopCpuProfiling(JNIEnv* env, jclass,
                                                                                     jboolean log) {
  guardNative(env, SOURCE, __LINE__, [&] {
    long mode;
    bool autoProbesWereActive;
    {
      LockHolder lock(&ourLock, "CoreNatives:579");
      CpuTracingPseudoLockScope pseudoLock;
      if ((ourStatus & CPU_SAMPLING) == 0) return;
      ourCpuProfilingStopNs = ourUptimeProvider.getUptimeNs();
      // What the live threads used up to the stop counts, as it would at their ends.
      creditLiveThreads(lock, env);
      for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
        if (ourAllThreadInfos.states[i] != xhash::FULL) continue;
        ThreadInfo* info = ourAllThreadInfos.values[i];
        info->playEvents(lock);
        resetStackTrace(info, false);
        resetCpuTracingState(info);
      }
      mode = ourStatus & CPU_MODE_MASK;
      autoProbesWereActive = isModeAutoProbesActive();
      // A stopped tracing is no longer the one the option asked for.
      ourStatus &= ~(mode == CPU_TRACING ? CPU_MODE_MASK | STATUS_TRACING_REQUESTED : CPU_MODE_MASK);
      if (mode != CPU_SAMPLING) redefineCallback(env);
      ourCpuTracingGeneration++;
      if ((ourStatus & 0x6002) != 0x2002) ourJavaSampling.stopSampler(lock);
    }
    if (mode == CPU_TRACING) retransformClassesWithLargeMethods(env);
    if (autoProbesWereActive) retransformAutoProbes(env);
    if (log) writeLogMessage(env, XStringImpl<char>(modeName(mode, false)) + " stopped", XStringImpl<char>());
  });
}
