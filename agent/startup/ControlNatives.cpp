// The natives that start and stop allocation recording and monitor
// profiling, switch stack and exception telemetry, clear recorded data,
// advance the object generation and request a garbage collection. Every
// refusal is a returned text and changes nothing; every change is made under
// ourLock and reported through writeLogMessage after the lock is released.
#include "classfile/CallbackRedefinition.h"
#include "cpu/CountingSupport.h"
#include "cpu/Exceptions.h"
#include "cpu/JavaSampling.h"
#include "cpu/Monitors.h"
#include "db/Clearing.h"
#include "foundation/Clocks.h"
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "foundation/UptimeProvider.h"
#include "memory/AllocationHooks.h"
#include "memory/AllocationRecordingState.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/AttachRetransformation.h"
#include "startup/CallbackNatives.h"
#include "startup/CollectionRequests.h"
#include "startup/CoreNatives.h"
#include "startup/CpuProfilingNatives.h"
#include "startup/JvmtiUtils.h"
#include "startup/Options.h"

namespace {

const char* const SOURCE = "CoreNatives";
const long ALLOCATION_MASK = 0x6002;
const long ALLOCATION_EXACT = 0x2;
const long ALLOCATION_SAMPLED = 0x2002;
const long ALLOCATION_COUNTING = 0x4002;
const long STATUS_MONITORS = 0x80;

const jvmtiEvent MONITOR_EVENTS[] = {JVMTI_EVENT_MONITOR_CONTENDED_ENTER, JVMTI_EVENT_MONITOR_CONTENDED_ENTERED,
                                     JVMTI_EVENT_MONITOR_WAIT, JVMTI_EVENT_MONITOR_WAITED};

XStringImpl<char> withNumber(const char* text, long value) {
  XStringImpl<char> result(text);
  result.appendLong(value);
  return result;
}

jvmtiEnv* mainJvmti(int line) {
  if (ourJVMTI == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, line);
  return ourJVMTI;
}

void setEventMode(jvmtiEventMode mode, jvmtiEvent event, int line) {
  mainJvmti(line);
  check_JVMTI_error_impl(ourJVMTI->SetEventNotificationMode(mode, event, nullptr), SOURCE, line);
}

// Exact recording on the sampled road needs every thread at its sampling
// point: a thread's TLAB filled before the event was on ends past its next
// objects, which then take the JVM's fast path unseen. A collection retires
// every TLAB, so each thread's next object refills and is sampled. At VM
// init only the main thread has made objects: it allocates its way to its
// sampling point instead.
void retireAllocationBuffers(JNIEnv* env) {
  long start = ourUptimeProvider.getUptimeNs();
  if (ourProfilingStartsAtVmInit && reachSamplingPoint(env)) {
    long micros = (ourUptimeProvider.getUptimeNs() - start) / 1000;
    Logger::message(withNumber("heap_sampling: the main thread reached its sampling point in us=", micros));
    return;
  }
  start = ourUptimeProvider.getUptimeNs();
  Collection collection = forceGarbageCollection(env, SOURCE, __LINE__);
  if (collection != Collection::DONE) {
    Logger::message(XStringImpl<char>("heap_sampling: allocation buffers not retired (") +
                    (collection == Collection::NOT_WANTED          ? "'_no_jvmti_gc'"
                     : collection == Collection::COLLECTOR_STOPPED ? "the collector stops at exit"
                                                                   : "the collection did not end in time") +
                    "): objects in the threads' current buffers are not recorded");
    return;
  }
  long micros = (ourUptimeProvider.getUptimeNs() - start) / 1000;
  Logger::message(withNumber("heap_sampling: allocation buffers retired by a collection in us=", micros));
}

const char* allocationModeName(long mode) {
  if (mode == ALLOCATION_COUNTING) return "object counting";
  if (mode == ALLOCATION_SAMPLED) return "sampled stacks";
  return "exact stacks";
}

jstring refuseAllocationRecording(JNIEnv* env, const XStringImpl<char>& reason) {
  XStringImpl<char> message("Cannot start allocation recording");
  writeLogMessage(env, message, reason);
  return newJavaString(env, message + ": " + reason);
}

jstring startAllocationRecordingImpl(JNIEnv* env, jint recordEach, jint sizeLimit, jlong mode) {
  if (mode != ALLOCATION_EXACT && mode != ALLOCATION_SAMPLED && mode != ALLOCATION_COUNTING) {
    return newJavaString(env, withNumber("Bad mode: ", mode));
  }
  if ((ourCapabilities & (CAPABILITY_ALLOCATION | CAPABILITY_HEAP_SAMPLING)) == 0) {
    return newJavaString(env,
                         "Object allocation recording disabled with startup option 'disablealloc' or 'disableall'");
  }
  if (mode != ALLOCATION_COUNTING) {
    if (recordEach < 0) return newJavaString(env, withNumber("Incorrect value passed for 'recordEach': ", recordEach));
    if (sizeLimit < 0) return newJavaString(env, withNumber("Incorrect value passed for 'sizeLimit': ", sizeLimit));
  }
  if (mode == ALLOCATION_COUNTING && !CountingSupportBase::ensureUnsafeCreated(NoLock(), env)) {
    return refuseAllocationRecording(env, XStringImpl<char>("object counting is not available in this JVM"));
  }
  XStringImpl<char> reason;
  {
    LockHolder lock(&ourLock, "CoreNatives:228");
    long running = ourStatus & ALLOCATION_MASK;
    if (running == ALLOCATION_EXACT || running == ALLOCATION_COUNTING || running == ALLOCATION_SAMPLED) {
      reason = XStringImpl<char>("already started (") + allocationModeName(running) + ")";
    } else {
      if (mode == ALLOCATION_SAMPLED) ourJavaSampling.startSamplerForAllocations(lock, env);
      ourAllocationRecordingHasEverStarted = true;
      clearAllocationDataImpl(lock);
      if (mode != ALLOCATION_COUNTING) ourAllocationRecordingSettings = {recordEach, sizeLimit};
      ourStatus |= mode;
      ourLastAllocationRecordingMode = mode;
      if (mode == ALLOCATION_SAMPLED) forEachLiveThreadInfo([](ThreadInfo* info) { info->lastSampledFrame = -1; });
      // Until its TLAB is retired, no thread is at its sampling point.
      forEachLiveThreadInfo([](ThreadInfo* info) { info->atSamplingPoint.store(false); });
      if ((ourCapabilities & CAPABILITY_HEAP_SAMPLING) != 0) {
        jint interval = ourOptions.getInternalInt("_heap_sampling_interval", 0);
        check_JVMTI_error_impl(mainJvmti(__LINE__)->SetHeapSamplingInterval(interval), SOURCE, __LINE__);
        setEventMode(JVMTI_ENABLE, JVMTI_EVENT_SAMPLED_OBJECT_ALLOC, __LINE__);
      } else if (mode != ALLOCATION_COUNTING) {
        setEventMode(JVMTI_ENABLE, JVMTI_EVENT_VM_OBJECT_ALLOC, __LINE__);
      }
    }
  }
  if (reason.length != 0) return refuseAllocationRecording(env, reason);
  if (mode == ALLOCATION_EXACT && (ourCapabilities & CAPABILITY_HEAP_SAMPLING) != 0 &&
      ourOptions.getInternalInt("_heap_sampling_interval", 0) == 0) {
    retireAllocationBuffers(env);
    if ((ourCapabilities & (CAPABILITY_ATTACH_MODE | CAPABILITY_ALLOCATION)) == CAPABILITY_ATTACH_MODE) {
      Logger::message(
          "heap_sampling: threads alive at the attach are recorded from their first sampled object on (the JVM "
          "drew their first sampling point when it made them)");
    }
  }
  if ((ourCapabilities & CAPABILITY_ALLOCATION) != 0) {
    {
      LockHolder lock(&ourLock, "CoreNatives:289");
      redefineCallback(env);
    }
    // Allocation sites are found by instrumentation only.
    retransformClassesLoadedBeforeAgentAttached(env);
  }
  XStringImpl<char> detail;
  if (mode != ALLOCATION_COUNTING) {
    detail = withNumber("recordEach=", recordEach);
    detail.append(withNumber(" sizeLimit=", sizeLimit));
  }
  writeLogMessage(env, XStringImpl<char>("Allocation recording started (") + allocationModeName(mode) + ")", detail);
  return nullptr;
}

void stopAllocationRecordingImpl(JNIEnv* env) {
  long mode;
  {
    LockHolder lock(&ourLock, "CoreNatives:332");
    mode = ourStatus & ALLOCATION_MASK;
    if (mode == 0) return;
    ourAllocationRecordingStopNs = ourUptimeProvider.getUptimeNs();
    ourStatus &= ~ALLOCATION_MASK;
    if ((ourStatus & 0x100c) != 0x4) ourJavaSampling.stopSampler(lock);
    if ((ourCapabilities & CAPABILITY_HEAP_SAMPLING) != 0) {
      setEventMode(JVMTI_DISABLE, JVMTI_EVENT_SAMPLED_OBJECT_ALLOC, __LINE__);
    } else if (mode != ALLOCATION_COUNTING) {
      setEventMode(JVMTI_DISABLE, JVMTI_EVENT_VM_OBJECT_ALLOC, __LINE__);
    }
    if ((ourCapabilities & CAPABILITY_ALLOCATION) != 0) redefineCallback(env);
  }
  writeLogMessage(env, XStringImpl<char>("Allocation recording stopped (") + allocationModeName(mode) + ")",
                  XStringImpl<char>());
}

jstring startMonitorProfilingImpl(JNIEnv* env) {
  bool running;
  {
    LockHolder lock(&ourLock, "CoreNatives:830");
    running = (ourStatus & STATUS_MONITORS) != 0;
    if (!running) {
      clearMonitorDataImpl(lock);
      Monitors::ourEmptyCallback = ourOptions.isInternalOption("_monitors_empty_callback");
      Monitors::ourDisableMonitorProfilingBranch = ourOptions.isInternalOption("_monitors_legacy_disable");
      Monitors::ourEnableMonitorEventProbe = ourOptions.isInternalOption("_monitors_probe_enable");
      Monitors::ourNoStack = ourOptions.isInternalOption("_monitors_no_stack");
      ourStatus |= STATUS_MONITORS;
      for (jvmtiEvent event : MONITOR_EVENTS) setEventMode(JVMTI_ENABLE, event, __LINE__);
    }
  }
  if (running) {
    XStringImpl<char> message("Cannot start monitor profiling");
    XStringImpl<char> detail("Already started");
    writeLogMessage(env, message, detail);
    return newJavaString(env, message + ": " + detail);
  }
  writeLogMessage(env, XStringImpl<char>("Monitor profiling started"), XStringImpl<char>());
  return nullptr;
}

void stopMonitorProfilingImpl(JNIEnv* env) {
  {
    LockHolder lock(&ourLock, "CoreNatives:868");
    if ((ourStatus & STATUS_MONITORS) == 0) return;
    for (jvmtiEvent event : MONITOR_EVENTS) setEventMode(JVMTI_DISABLE, event, __LINE__);
    ourStatus &= ~STATUS_MONITORS;
    Monitors::ourMonitorRecordingStopNs = getTimeNs();
  }
  writeLogMessage(env, XStringImpl<char>("Monitor profiling stopped"), XStringImpl<char>());
}

// One telemetry switch: reports only a real change.
void switchStatusBit(JNIEnv* env, const char* location, long bit, bool on, const char* report) {
  bool changed;
  {
    LockHolder lock(&ourLock, location);
    changed = ((ourStatus & bit) != 0) != on;
    if (on) {
      ourStatus |= bit;
    } else {
      ourStatus &= ~bit;
    }
    if (!on && bit == STATUS_STACK_TELEMETRY) {
      // No thread is reported as frozen afterwards.
      forEachLiveThreadInfo([](ThreadInfo* info) {
        info->frozenFrame = -1;
        info->frozenCpuTime = -1;
        info->frozenSinceUptime = -1;
      });
    }
  }
  if (changed) writeLogMessage(env, XStringImpl<char>(report), XStringImpl<char>());
}

template <class Clear>
void clearData(JNIEnv* env, const char* location, const char* report, Clear clear) {
  {
    LockHolder lock(&ourLock, location);
    clear(lock);
  }
  writeLogMessage(env, XStringImpl<char>(report), XStringImpl<char>());
}

}  // namespace

// ---- allocation recording

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_runtime_Callback_startAllocationRecording(JNIEnv* env, jclass,
                                                                                              jint recordEach,
                                                                                              jint sizeLimit,
                                                                                              jlong mode, jstring) {
  return guardNative(env, SOURCE, __LINE__, jstring(),
                     [&] { return startAllocationRecordingImpl(env, recordEach, sizeLimit, mode); });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_stopAllocationRecording(JNIEnv* env, jclass) {
  guardNative(env, SOURCE, __LINE__, [&] { stopAllocationRecordingImpl(env); });
}

// ---- monitor profiling

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_runtime_Callback_startMonitorProfiling(JNIEnv* env, jclass) {
  return guardNative(env, SOURCE, __LINE__, jstring(), [&] { return startMonitorProfilingImpl(env); });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_stopMonitorProfiling(JNIEnv* env, jclass) {
  guardNative(env, SOURCE, __LINE__, [&] { stopMonitorProfilingImpl(env); });
}

// ---- telemetry switches

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_startStackTelemetry(JNIEnv* env, jclass) {
  guardNative(env, SOURCE, __LINE__, [&] {
    switchStatusBit(env, "CoreNatives:896", STATUS_STACK_TELEMETRY, true, "Stack telemetry started");
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_stopStackTelemetry(JNIEnv* env, jclass) {
  guardNative(env, SOURCE, __LINE__, [&] {
    switchStatusBit(env, "CoreNatives:913", STATUS_STACK_TELEMETRY, false, "Stack telemetry stopped");
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_startExceptionProfiling(JNIEnv* env, jclass) {
  guardNative(env, SOURCE, __LINE__, [&] {
    switchStatusBit(env, "CoreNatives:938", STATUS_EXCEPTION_TELEMETRY, true, "Exception profiling started");
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_stopExceptionProfiling(JNIEnv* env, jclass) {
  guardNative(env, SOURCE, __LINE__, [&] {
    switchStatusBit(env, "CoreNatives:955", STATUS_EXCEPTION_TELEMETRY, false, "Exception profiling stopped");
  });
}

// ---- clearing

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_clearCpuData(JNIEnv* env, jclass) {
  guardNative(env, SOURCE, __LINE__, [&] {
    clearData(env, "CoreNatives:1095", "CPU profiling data cleared", [](const LockHolder& lock) {
      clearCpuDataImpl(lock);
      clearAutoProbeEvents();
    });
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_clearAllocationData(JNIEnv* env, jclass) {
  guardNative(env, SOURCE, __LINE__, [&] {
    clearData(env, "CoreNatives:1085", "Allocation data cleared",
              [](const LockHolder& lock) { clearAllocationDataImpl(lock); });
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_clearMonitorData(JNIEnv* env, jclass) {
  guardNative(env, SOURCE, __LINE__, [&] {
    clearData(env, "CoreNatives:1106", "Monitor data cleared",
              [](const LockHolder& lock) { clearMonitorDataImpl(lock); });
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_clearExceptions(JNIEnv* env, jclass) {
  guardNative(env, SOURCE, __LINE__, [&] {
    clearData(env, "CoreNatives:1116", "Exceptions cleared",
              [](const LockHolder& lock) { Exceptions::clearExceptions(lock); });
  });
}

// ---- generations and garbage collection

extern "C" JNIEXPORT jboolean JNICALL Java_com_tessaro_runtime_Callback_forceGarbageCollectionJvmti(JNIEnv* env,
                                                                                                 jclass) {
  return guardNative(env, SOURCE, __LINE__, jboolean(JNI_FALSE), [&]() -> jboolean {
    return forceGarbageCollection(env, SOURCE, __LINE__) == Collection::DONE ? JNI_TRUE : JNI_FALSE;
  });
}
