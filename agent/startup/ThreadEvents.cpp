// The thread handlers, which create and retire ThreadInfo, the lookup of a
// thread's ThreadInfo, and the exception handlers that need it; see
// EventHandlers.h.
#include "cpu/JavaSampling.h"
#include "cpu/Exceptions.h"
#include "cpu/MonitorOwners.h"
#include "cpu/ThreadInfo.h"
#include "cpu/Tracing.h"
#include "cpu/VirtualThreads.h"
#include "db/DB.h"
#include "foundation/Clocks.h"
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "foundation/UptimeProvider.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/EventHandlers.h"
#include "startup/JvmtiUtils.h"
#include "startup/Options.h"
#include "startup/ThreadGroups.h"
#include "startup/ThreadOrigin.h"
#include "startup/VmLifecycle.h"

namespace {

const char* const SOURCE = "ThreadEvents";
const long STATUS_CPU_MODE_MASK = 0x100c;
const long STATUS_CPU_TRACING = 0xc;

bool readNamesLazily() {
  static const bool lazy = !ourOptions.isInternalOption("_no_FIX_20160830_1");
  return lazy;
}

// Where a thread's samples count from when it starts: the OS thread may
// have run long before, as the launcher's thread that goes on as
// "DestroyJavaVM" after main, or a native thread that attaches itself.
void countFromStart(ThreadInfo* info, long startCpuNs) {
  info->lastSampleCpuTime = startCpuNs < 0 ? 0 : startCpuNs;
  info->lastSampleWallTime = startCpuNs < 0 ? 0 : getTimeNs();
}

void adoptStartEvent(const LockHolder& lock, JNIEnv* jni, jthread thread, ThreadInfo* info, jlong nativeId,
                     jlong nativeId2, long startCpuNs) {
  info->nativeThreadId = nativeId;
  jni->DeleteGlobalRef(info->threadRef);
  info->threadRef = nullptr;
  ThreadRecord* row = ourDB->threadTable->getRecord(info->threadRecordIndex, true);
  row->nativeThreadId = nativeId2;
  row->startUptimeNs = ourUptimeProvider.getUptimeNs();
  row->stamp = ourDB->currentStamp;
  countFromStart(info, startCpuNs);
  VirtualThreads::setPlatformThreadInfo(info);
  if ((ourCapabilities & CAPABILITY_ASYNC_SAMPLING) != 0) ourJavaSampling.asyncSampler.onThreadStart(lock, thread, info);
}

// A carrier of the JDK's scheduler for virtual threads: its samples may
// show a virtual thread's frames without its own.
bool isCarrierThread(JNIEnv* jni, jthread thread) {
  if (!VirtualThreads::supported()) return false;
  jclass klass = jni->GetObjectClass(thread);
  if (klass == nullptr) return false;
  bool carrier = getClassNameJvmti(klass, "") == "jdk.internal.misc.CarrierThread";
  jni->DeleteLocalRef(klass);
  return carrier;
}

// A platform thread that carried virtual threads ends: the records they
// made with its node tree are played while the tree is still there.
void playCarriedThreads(const LockHolder& lock, ThreadInfo* carrier) {
  if (!carrier->carriesVirtualThreads) return;
  for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
    if (ourAllThreadInfos.states[i] != xhash::FULL) continue;
    ThreadInfo* info = ourAllThreadInfos.values[i];
    if (info->isVirtual) info->playEvents(lock);
  }
}

}  // namespace

ThreadInfo* getRecordingThreadInfo(JNIEnv* jni) {
  jvmtiPhase phase = JVMTI_PHASE_LIVE;
  ourJVMTI->GetPhase(&phase);
  ThreadInfo* info = getThreadInfoJvmtiInPhase(jni, nullptr, phase);
  if (info != nullptr || phase != JVMTI_PHASE_LIVE || !VirtualThreads::supported()) return info;
  return VirtualThreads::currentIsVirtual(jni) ? VirtualThreads::start(jni) : nullptr;
}

ThreadInfo* getThreadInfoJvmti(JNIEnv* jni, jthread thread) {
  jvmtiPhase phase = JVMTI_PHASE_LIVE;
  ourJVMTI->GetPhase(&phase);
  return getThreadInfoJvmtiInPhase(jni, thread, phase);
}

ThreadInfo* getThreadInfoJvmtiInPhase(JNIEnv* jni, jthread thread, jvmtiPhase phase) {
  if (phase == JVMTI_PHASE_START) return ourVMStartThread;
  void* data = nullptr;
  if (ourJVMTI->GetThreadLocalStorage(thread, &data) != JVMTI_ERROR_NONE || data == nullptr) return nullptr;
  ThreadInfo* info = static_cast<ThreadInfo*>(data);
  // A virtual thread has no row to name.
  if (info->isVirtual) return info;
  if (!info->namePending) info->namePending = true;
  info->ensureThreadHasName(jni, thread, false);
  return info;
}

void threadStartImpl(JNIEnv* jni, jthread thread, jlong nativeId, jlong nativeId2, long startCpuNs) {
  if (thread == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  if (ourVmDeathCalled.load()) return;
  LockHolder lock(&ourLock, "ThreadEvents:threadStartImpl");
  void* data = nullptr;
  ourJVMTI->GetThreadLocalStorage(thread, &data);
  if (data != nullptr) {
    ThreadInfo* existing = static_cast<ThreadInfo*>(data);
    // Found alive before its own start event (the thread that runs VM init
    // gets its event after it): the same thread, now with its kernel id.
    if (nativeId != 0 && existing->threadRef != nullptr) {
      adoptStartEvent(lock, jni, thread, existing, nativeId, nativeId2, startCpuNs);
      return;
    }
    XStringImpl<char> text("warning: multiple ThreadStart events: TRN=");
    text.appendLong(existing->trn);
    Logger::message(text + " name=" + existing->name);
    return;
  }
  jobject reference = nativeId == 0 ? jni->NewGlobalRef(thread) : nullptr;
  XStringImpl<char> name;
  XStringImpl<char> group;
  bool daemon = false;
  if (!readNamesLazily()) ThreadInfo::retrieveThreadNameJava(jni, thread, &name, &group, &daemon);
  // Now, while the thread is in its group: the JDK takes it out as it ends.
  if (group.length == 0) group = threadGroupName(lock, jni, thread);
  ThreadInfo* info = nullptr;
  try {
    info = new ThreadInfo(name, group, nativeId, nativeId2, reference, daemon);
  } catch (...) {
    if (reference != nullptr) jni->DeleteGlobalRef(reference);
    throw;
  }
  info->carrier = isCarrierThread(jni, thread);
  jvmtiError stored = ourJVMTI->SetThreadLocalStorage(thread, info);
  if (stored == JVMTI_ERROR_THREAD_NOT_ALIVE) {
    // Ended since an attach listed it, its end event already past: its row
    // shows a thread that started and ended, and nothing keeps it.
    info->onThreadStart(lock);
    info->ensureThreadHasName(jni, thread, true);
    if (info->namePending) info->applyThreadNameToDB(ourDB);
    XStringImpl<char> text("warning: thread ended before it was registered: TRN=");
    text.appendLong(info->trn);
    Logger::message(text + " name=" + info->name);
    if (info->threadRef != nullptr) {
      jni->DeleteGlobalRef(info->threadRef);
      info->threadRef = nullptr;
    }
    info->onThreadEnd(lock);
    delete info;
    return;
  }
  check_JVMTI_error_impl(stored, SOURCE, __LINE__);
  if (nativeId != 0) {
    // Its own start event, in the thread itself.
    countFromStart(info, startCpuNs);
    VirtualThreads::setPlatformThreadInfo(info);
  }
  info->onThreadStart(lock);
  MonitorOwners::onThreadStart(lock, jni, thread, info->trn);
  if ((ourCapabilities & CAPABILITY_ASYNC_SAMPLING) != 0)
    ourJavaSampling.asyncSampler.onThreadStart(lock, thread, info);
}

void registerRunningThreads(JNIEnv* jni, bool onlyUnknown) {
  jint count = 0;
  jthread* threads = nullptr;
  LocalRefFrame frame(jni);
  if (ourJVMTI->GetAllThreads(&count, &threads) != JVMTI_ERROR_NONE) return;
  frame.hold(threads, count);
  for (jint i = 0; i < count; i++) {
    jint state = 0;
    void* known = nullptr;
    if (onlyUnknown && ourJVMTI->GetThreadLocalStorage(threads[i], &known) == JVMTI_ERROR_NONE && known != nullptr) {
      frame.drop(i);
      continue;
    }
    if (ourJVMTI->GetThreadState(threads[i], &state) == JVMTI_ERROR_NONE && (state & JVMTI_THREAD_STATE_ALIVE) != 0) {
      threadStartImpl(jni, threads[i], 0, 0, -1);
    }
    frame.drop(i);
  }
  deallocate(threads);
}

void JNICALL threadStart(jvmtiEnv*, JNIEnv* jni, jthread thread) {
  guardCallback(SOURCE, __LINE__, [&] {
    // The thread's start, before the agent's own work for it. A thread the
    // JVM made counts from its OS thread's start: its set-up is its own
    // work (a few milliseconds each under a burst of starts).
    long startCpu = isThreadMadeByTheJvm() ? 0 : getCurrentThreadCpuTimeNs();
    jlong id = getCurrentThreadNativeID();
    threadStartImpl(jni, thread, id, id, startCpu);
  });
}

void JNICALL threadEnd(jvmtiEnv*, JNIEnv* jni, jthread thread) {
  guardCallback(SOURCE, __LINE__, [&] {
    // The thread's end, before the agent's own work for it.
    long endCpu = getCurrentThreadCpuTimeNs();
    long endTime = getTimeNs();
    // Marked before waiting for ourLock: a sampler tick meanwhile leaves the
    // thread's time to its end sample. Only this thread deletes its
    // ThreadInfo, so the mark needs no lock.
    void* own = nullptr;
    if (ourJVMTI->GetThreadLocalStorage(thread, &own) == JVMTI_ERROR_NONE && own != nullptr) {
      static_cast<ThreadInfo*>(own)->ending.store(true);
    }
    LockHolder lock(&ourLock, "ThreadEvents:threadEnd");
    void* data = nullptr;
    if (ourJVMTI->GetThreadLocalStorage(thread, &data) != JVMTI_ERROR_NONE || data == nullptr) return;
    ThreadInfo* info = static_cast<ThreadInfo*>(data);
    if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
    // The last chance to read the name, whether or not a callback ever
    // looked the thread up, and of any rename since.
    info->ensureThreadHasName(jni, thread, true);
    if (info->namePending) info->applyThreadNameToDB(ourDB);
    VirtualThreads::setPlatformThreadInfo(nullptr);
    ourJVMTI->SetThreadLocalStorage(thread, nullptr);
    playCarriedThreads(lock, info);
    doThreadEndSample(lock, info, endCpu, endTime);
    closeTracedFramesAtThreadEnd(lock, info);
    if ((ourCapabilities & CAPABILITY_ASYNC_SAMPLING) != 0) ourJavaSampling.asyncSampler.onThreadEnd(lock, info);
    MonitorOwners::onThreadEnd(lock, info->trn);
    if (info->threadRef != nullptr) {
      jni->DeleteGlobalRef(info->threadRef);
      info->threadRef = nullptr;
    }
    info->onThreadEnd(lock);
    delete info;
  });
  guardCallback(SOURCE, __LINE__, [&] { beforeVmExit(jni, thread); });
}

void JNICALL virtualThreadEnd(jvmtiEnv*, JNIEnv*, jthread thread) {
  guardCallback(SOURCE, __LINE__, [&] {
    // Most virtual threads never recorded anything.
    void* data = nullptr;
    if (ourJVMTI->GetThreadLocalStorage(thread, &data) != JVMTI_ERROR_NONE || data == nullptr) return;
    VirtualThreads::end(thread, static_cast<ThreadInfo*>(data));
  });
}

// Traced methods record their exits by exception themselves.
void JNICALL exception_handler(jvmtiEnv*, JNIEnv* jni, jthread, jmethodID method, jlocation location,
                               jobject exception, jmethodID catchMethod, jlocation catchLocation) {
  guardCallback(SOURCE, __LINE__, [&] {
    if ((ourStatus & STATUS_EXCEPTION_TELEMETRY) == 0) return;
    ThreadInfo* info = getRecordingThreadInfo(jni);
    if (info == nullptr) return;
    Exceptions::handleException(NoLock(), jni, info, exception, CodeLocation{method, location},
                                CodeLocation{catchMethod, catchLocation});
  });
}

// A catch may tell that traced frames ended without their exits; they close
// before the catch is recorded.
void JNICALL exception_catch(jvmtiEnv*, JNIEnv* jni, jthread, jmethodID method, jlocation location,
                             jobject exception) {
  guardCallback(SOURCE, __LINE__, [&] {
    bool telemetry = (ourStatus & STATUS_EXCEPTION_TELEMETRY) != 0;
    bool tracing = (ourStatus & STATUS_CPU_MODE_MASK) == STATUS_CPU_TRACING;
    if (!telemetry && !tracing) return;
    ThreadInfo* info = getThreadInfoJvmti(jni, nullptr);
    if (info == nullptr) return;
    if (tracing) closeTracedFramesEndedAtCatch(jni, info, CodeLocation{method, location});
    if (telemetry) Exceptions::handleExceptionCatch(NoLock(), jni, info, exception, CodeLocation{method, location});
  });
}
