#include "startup/CollectionRequests.h"

#include <jvmti.h>

#include "foundation/Clocks.h"
#include "foundation/Guard.h"
#include "foundation/Logger.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"
#include "startup/Options.h"
#include "startup/VmLifecycle.h"

namespace {

const char* const SOURCE = "CollectionRequests";
const int DEFAULT_WAIT_MS = 60000;

// Everything below is guarded by the raw monitor: a Java thread waiting on
// it is a waiting thread to the JVM, which a safepoint or the exit does
// not wait for.
jrawMonitorID ourMonitor = nullptr;
// Requests are numbered; the collector thread ends them in order, each
// collection answering every request made before it began.
long ourAsked = 0;
long ourEnded = 0;
jvmtiError ourLastError = JVMTI_ERROR_NONE;
bool ourThreadStarted = false;
bool ourThreadStarting = false;
bool ourThreadStopping = false;
bool ourGateClosed = false;
// Monotonic ms of the exit's first sign; -1 before.
long ourExitBeganMs = -1;
bool ourCollectorStopsAtExit = false;
bool ourCollectorStopped = false;

long nowMs() { return getTimeNs() / 1000000; }

XStringImpl<char> withNumber(const char* text, long value) {
  XStringImpl<char> result(text);
  result.appendLong(value);
  return result;
}

class MonitorHeld {
 public:
  MonitorHeld() { ourJVMTI->RawMonitorEnter(ourMonitor); }
  ~MonitorHeld() { ourJVMTI->RawMonitorExit(ourMonitor); }
  MonitorHeld(const MonitorHeld&) = delete;
  MonitorHeld& operator=(const MonitorHeld&) = delete;

  // Up to ms (at least 1). An interrupt of the waiting thread is no
  // wake-up, and the wait takes it: true then.
  bool wait(long ms) {
    jvmtiError error = ourJVMTI->RawMonitorWait(ourMonitor, ms > 0 ? ms : 1);
    if (error != JVMTI_ERROR_NONE && error != JVMTI_ERROR_INTERRUPT) {
      check_JVMTI_error_impl(error, SOURCE, __LINE__);
    }
    return error == JVMTI_ERROR_INTERRUPT;
  }
  void wakeAll() { ourJVMTI->RawMonitorNotifyAll(ourMonitor); }
};

bool ensureMonitor() {
  // Made at the first request, by one thread: the load sequence or a native.
  static const bool made = [] {
    return ourJVMTI->CreateRawMonitor("KPXAgent collections", &ourMonitor) == JVMTI_ERROR_NONE &&
           ourMonitor != nullptr;
  }();
  return made;
}

void JNICALL collectorThread(jvmtiEnv*, JNIEnv*, void*) {
  guardCallback(SOURCE, __LINE__, [] {
    for (;;) {
      long request;
      {
        MonitorHeld held;
        while (ourEnded == ourAsked && !ourThreadStopping) held.wait(60000);
        if (ourEnded == ourAsked) {
          ourThreadStarted = false;
          held.wakeAll();
          return;
        }
        request = ourAsked;
      }
      jvmtiError error = ourJVMTI->ForceGarbageCollection();
      MonitorHeld held;
      ourEnded = request;
      ourLastError = error;
      held.wakeAll();
    }
  });
}

// The wait takes the waiting thread's interrupt: it is given back once
// the wait is over, for the caller to see.
struct InterruptKept {
  JNIEnv* env;
  bool taken = false;
  explicit InterruptKept(JNIEnv* jni) : env(jni) {}
  ~InterruptKept() {
    if (!taken) return;
    jclass threadClass = env->FindClass("java/lang/Thread");
    jmethodID current =
        threadClass == nullptr ? nullptr
                               : env->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;");
    jmethodID interrupt = threadClass == nullptr ? nullptr : env->GetMethodID(threadClass, "interrupt", "()V");
    jobject thread = current == nullptr ? nullptr : env->CallStaticObjectMethod(threadClass, current);
    if (thread != nullptr && interrupt != nullptr) env->CallVoidMethod(thread, interrupt);
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (thread != nullptr) env->DeleteLocalRef(thread);
    if (threadClass != nullptr) env->DeleteLocalRef(threadClass);
  }
  InterruptKept(const InterruptKept&) = delete;
  InterruptKept& operator=(const InterruptKept&) = delete;
};

// False when no thread could be made (the JVM's exit has gone too far).
bool ensureCollectorThread(JNIEnv* env) {
  {
    MonitorHeld held;
    while (ourThreadStarting) held.wait(100);
    if (ourThreadStarted) return true;
    ourThreadStarting = true;
    ourThreadStopping = false;
  }
  bool started = false;
  struct Settle {
    bool& started;
    ~Settle() {
      MonitorHeld held;
      ourThreadStarting = false;
      ourThreadStarted = started;
      held.wakeAll();
    }
  } settle{started};
  // Made outside the monitor: a new thread's start may wait for a safepoint.
  jobject thread = createThread(env, "KPXAgent-Collector");
  started =
      ourJVMTI->RunAgentThread(thread, collectorThread, nullptr, JVMTI_THREAD_NORM_PRIORITY) == JVMTI_ERROR_NONE;
  env->DeleteLocalRef(thread);
  if (!started) Logger::message("KPXAgent-Collector not started: collections run on the thread that asks");
  return started;
}

Collection request(JNIEnv* env, bool endsAtExit, const char* file, int line) {
  if (ourOptions.isInternalOption("_no_jvmti_gc")) return Collection::NOT_WANTED;
  if (ourJVMTI == nullptr || env == nullptr) Logger::error("assertion failed: value is NULL", file, line);
  if (!ensureMonitor()) {
    check_JVMTI_error_impl(ourJVMTI->ForceGarbageCollection(), file, line);
    return Collection::DONE;
  }
  {
    MonitorHeld held;
    if (ourGateClosed) return Collection::COLLECTOR_STOPPED;
  }
  if (!ensureCollectorThread(env)) {
    check_JVMTI_error_impl(ourJVMTI->ForceGarbageCollection(), file, line);
    return Collection::DONE;
  }
  long waitMs = ourOptions.getInternalInt("_collection_wait_ms", DEFAULT_WAIT_MS);
  long start = nowMs();
  long deadline = start + waitMs;
  jvmtiError error = JVMTI_ERROR_NONE;
  // Given back once the monitor is left.
  InterruptKept interrupt(env);
  {
    MonitorHeld held;
    if (ourGateClosed) return Collection::COLLECTOR_STOPPED;
    // A request in flight began after nothing of ours; joined, it answers
    // for this one too.
    bool joined = ourEnded < ourAsked;
    long mine = joined ? ourAsked : ++ourAsked;
    held.wakeAll();
    Logger::message(withNumber(joined ? "collection in flight joined, waited for up to ms="
                                      : "collection asked for, waited for up to ms=",
                               waitMs));
    bool beganBeforeExit = ourExitBeganMs < 0;
    for (;;) {
      if (ourEnded >= mine) break;
      if (ourCollectorStopped) {
        Logger::message("collection not waited for: the collector has stopped");
        return Collection::COLLECTOR_STOPPED;
      }
      long now = nowMs();
      long until = deadline;
      bool exitLimit = endsAtExit && ourExitBeganMs >= 0;
      if (exitLimit) {
        long allowed = (beganBeforeExit ? ourExitBeganMs : start) + EXIT_COLLECTION_WAIT_MS;
        if (allowed < until) until = allowed;
      }
      if (now >= until) {
        Collection outcome = exitLimit && until != deadline ? Collection::EXIT_BEGUN : Collection::TIMED_OUT;
        Logger::message(withNumber("collection not waited for any longer, ms=", now - start));
        return outcome;
      }
      if (held.wait(until - now)) interrupt.taken = true;
    }
    error = ourLastError;
  }
  Logger::message(withNumber("collection ended, ms=", nowMs() - start));
  check_JVMTI_error_impl(error, file, line);
  return Collection::DONE;
}

}  // namespace

Collection forceGarbageCollection(JNIEnv* env, const char* file, int line) { return request(env, true, file, line); }

Collection forceGarbageCollectionForSnapshot(JNIEnv* env, const char* file, int line) {
  bool exitCapture = ourVmDeathCalled.load();
  if ((exitCapture || ourVmExitBegun.load()) && !ourCollectsAtExit.load()) return Collection::COLLECTOR_STOPPED;
  return request(env, !exitCapture, file, line);
}

const char* collectionFailureText(Collection collection) {
  if (collection == Collection::EXIT_BEGUN) {
    return "the JVM's exit began while the collection before the heap dump waited (a thread may hold a JNI "
           "critical region)";
  }
  return "the collection before the heap dump did not end in time (a thread may hold a JNI critical region)";
}

void noteExitBegun() {
  if (ourJVMTI == nullptr || !ensureMonitor()) return;
  MonitorHeld held;
  if (ourExitBeganMs < 0) ourExitBeganMs = nowMs();
  held.wakeAll();
}

void noteCollectorStopsAtExit() {
  if (ourJVMTI == nullptr || !ensureMonitor()) return;
  MonitorHeld held;
  ourCollectorStopsAtExit = true;
}

void noteExitPastHooks() {
  if (ourJVMTI == nullptr || !ensureMonitor()) return;
  noteExitBegun();
  MonitorHeld held;
  if (!ourCollectorStopsAtExit) return;
  ourGateClosed = true;
  ourCollectorStopped = true;
  held.wakeAll();
}

void stopCollectorThread() {
  if (ourJVMTI == nullptr || !ensureMonitor()) return;
  MonitorHeld held;
  ourThreadStopping = true;
  held.wakeAll();
  // One in a collection stays there: nothing can call it off.
  long deadline = nowMs() + 1000;
  for (long now = nowMs(); ourThreadStarted && ourEnded == ourAsked && now < deadline; now = nowMs()) {
    held.wait(deadline - now);
  }
}

void stopCollectionRequests() {
  if (ourJVMTI == nullptr || !ensureMonitor()) return;
  noteExitBegun();
  MonitorHeld held;
  ourGateClosed = true;
  long deadline = nowMs() + EXIT_COLLECTION_WAIT_MS;
  for (long now = nowMs(); ourEnded < ourAsked && now < deadline; now = nowMs()) held.wait(deadline - now);
}
