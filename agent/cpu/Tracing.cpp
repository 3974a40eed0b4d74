#include "cpu/Tracing.h"

#include <jvmti.h>

#include <memory>

#include "classfile/TracingCallSequences.h"
#include "cpu/CpuProfilingState.h"
#include "cpu/EventRecords.h"
#include "cpu/Exceptions.h"
#include "cpu/FrameStorage.h"
#include "cpu/NodeTree.h"
#include "cpu/ThreadInfo.h"
#include "db/DB.h"
#include "db/DBRecords.h"
#include "foundation/Clocks.h"
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "foundation/UptimeProvider.h"
#include "foundation/XLock.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/Filter.h"
#include "startup/JvmtiUtils.h"
#include "startup/Options.h"
#include "startup/SamplingSettings.h"

namespace {

const char* const SOURCE = "Tracing";
const long CPU_MODE_MASK = 0x100c;
const long CPU_TRACING = 0xc;
const int EXCLUSION_METHOD_LIMIT = 8000000;
const int JUDGEMENT_PERIOD = 32768;
const long COUNT_FROZEN = 2147483647L;

bool tracingRuns() { return (__atomic_load_n(&ourStatus, __ATOMIC_ACQUIRE) & CPU_MODE_MASK) == CPU_TRACING; }

bool isLivePhase() {
  if (ourJVMTI == nullptr) return false;
  jvmtiPhase phase = JVMTI_PHASE_DEAD;
  return ourJVMTI->GetPhase(&phase) == JVMTI_ERROR_NONE && phase == JVMTI_PHASE_LIVE;
}

bool tracingGatesOpen() { return !ourVmDeathCalled.load() && isLivePhase() && tracingRuns(); }

// The method's record, or null when the index names none.
MethodRecord* methodRecordOrNull(int method) {
  if (method <= 0 || ourMethodTable == nullptr) return nullptr;
  MethodRecord* record = ourMethodTable->getRecord(method, false);
  return record != nullptr && record->stamp != 0 ? record : nullptr;
}

bool isWallTimeMethod(int method) {
  if (Filter::ourAlwaysWallTime) return true;
  MethodRecord* record = methodRecordOrNull(method);
  return record != nullptr && (record->flags & METHOD_FLAG_WALL_TIME) != 0;
}

// A virtual thread has no CPU clock of its own (its carriers' clocks run
// for others too): its methods are timed in wall time.
bool isWallTimeFor(const ThreadInfo* info, int method) { return info->isVirtual || isWallTimeMethod(method); }

long methodTimeNs(const ThreadInfo* info, int method) {
  return isWallTimeFor(info, method) ? getTimeNsForTracing() : getCurrentThreadCpuTimeNs();
}

// The clock of the thread's methods timed in CPU time.
long cpuClockOf(ThreadInfo* info, bool currentThread) {
  if (info->isVirtual) return getTimeNsForTracing();
  return currentThread ? getCurrentThreadCpuTimeNs() : info->getThreadCpuTimeNs();
}

void dropTracingStack(ThreadInfo* info) { resetCpuTracingState(info); }

// Lock-free entry into a thread's tracing state: false when a control
// operation holds (or is taking) the state, and the caller must lock.
// Paired with the pseudo lock's wait for busy threads, so that either the
// native sees the flag or the operation sees the native.
bool enterLockFree(ThreadInfo* info) {
  __atomic_store_n(&info->tracingBusy, 1, __ATOMIC_SEQ_CST);
  if (!__atomic_load_n(&CpuTracingPseudoLock::ourLocked, __ATOMIC_SEQ_CST)) return true;
  __atomic_store_n(&info->tracingBusy, 0, __ATOMIC_SEQ_CST);
  return false;
}

void leaveLockFree(ThreadInfo* info) { __atomic_store_n(&info->tracingBusy, 0, __ATOMIC_RELEASE); }

bool fitsWithoutPlayback(ThreadInfo* info, int length) {
  // A virtual thread's records may come after the name of its carrier.
  int carrier = info->isVirtual ? 2 : 0;
  return info->writePosition + length + carrier <= info->bufferCapacity;
}

// A full buffer of a virtual thread grows without the lock where it may,
// as appending would (one request's records outgrow its small first
// buffer): a carrier would otherwise wait for the lock while another
// carrier plays a batch of ended virtual threads.
bool fitsLockFree(ThreadInfo* info, int length) {
  return fitsWithoutPlayback(info, length) || (info->growWithoutLock() && fitsWithoutPlayback(info, length));
}

// Runs the body against the thread's tracing state: without a lock when the
// record fits and no control operation is on, else under ourLock.
template <class Body>
void withTracingState(ThreadInfo* info, int length, bool needsLock, Body body) {
  if (!needsLock && enterLockFree(info)) {
    if (fitsLockFree(info, length)) {
      body(static_cast<const LockHolder*>(nullptr));
      leaveLockFree(info);
      return;
    }
    leaveLockFree(info);
  }
  LockHolder lock(&ourLock, "Tracing:state");
  body(&lock);
}

ThreadInfo* threadInfoOfToken(JNIEnv* env, jlong token) {
  if (token == 0 || token == 1) return getThreadInfoJvmti(env, nullptr);
  return reinterpret_cast<ThreadInfo*>(token);
}

// The frame still runs: the stack, at its depth from the bottom, holds the
// same method version. A stack that cannot be read keeps it running.
bool isStillRunning(const HooklessFrame& frame) {
  jvmtiFrameInfo found;
  jint count = 0;
  jvmtiError error = ourJVMTI->GetStackTrace(nullptr, -(frame.depth + 1), 1, &found, &count);
  // The stack is no longer that deep.
  if (error == JVMTI_ERROR_ILLEGAL_ARGUMENT) return false;
  return error != JVMTI_ERROR_NONE || (count == 1 && found.method == frame.id);
}

// The caller of the method being entered, from the top of the stack: this
// native, the hook, the method, its caller. Null when the stack does not
// look so.
jmethodID callerOfEntered(JNIEnv* env, ThreadInfo* info, int method) {
  jvmtiFrameInfo top[4];
  jint count = 0;
  XNodeTree* tree = info->recordingTree(env);
  if (tree == nullptr || tree->fetchStack(4, top, &count) != JVMTI_ERROR_NONE || count < 4) return nullptr;
  return tree->getMethodById(env, top[2].method) == method ? top[3].method : nullptr;
}

// Before an entry of the method: how many of the innermost open frames run
// without exit hooks and have ended, as the thread's stack shows. An older
// version of a method runs only in frames that began before it was
// replaced, so the innermost such frame, when it alone runs that version,
// is still there when it is the caller: four frames to read, not the stack.
int hooklessFramesEndedBeforeEntry(JNIEnv* env, ThreadInfo* info, int method) {
  const TracedFrames& frames = info->tracedFrames;
  jmethodID innermost = frames.hookless.items[frames.hookless.length - 1].id;
  int sameVersion = 0;
  for (int i = 0; i < frames.hookless.length; i++) sameVersion += frames.hookless.items[i].id == innermost ? 1 : 0;
  if (sameVersion == 1 && callerOfEntered(env, info, method) == innermost) return 0;
  int ended = 0;
  for (int i = frames.hookless.length - 1; i >= 0; i--) {
    const HooklessFrame& frame = frames.hookless.items[i];
    if (frame.position < frames.open() - 1 - ended || isStillRunning(frame)) break;
    ended++;
  }
  return ended;
}

// Before an exit of the method: the innermost open frames without exit hooks
// above it have ended (one of that method is taken for the exiting frame).
int hooklessFramesEndedBeforeExit(const TracedFrames& frames, int method) {
  int ended = 0;
  for (int i = frames.hookless.length - 1; i >= 0; i--) {
    const HooklessFrame& frame = frames.hookless.items[i];
    if (frame.position < frames.open() - 1 - ended || frame.method == method) break;
    ended++;
  }
  return ended;
}

// How many of the innermost open frames the thread's stack no longer holds.
// The open frames, outermost first, are matched to the stack's frames from
// its bottom (past those the last walk left out), each to the next frame of
// its method; the frame of a method being entered (`entered`, 0 for none)
// at the top is not open yet. A stack that cannot be read ends none.
int framesEndedOffTheStack(JNIEnv* env, ThreadInfo* info, int entered) {
  TracedFrames& frames = info->tracedFrames;
  frames.suspect = false;
  frames.deep = false;
  jint total = 0;
  if (frames.open() == 0 || ourJVMTI->GetFrameCount(nullptr, &total) != JVMTI_ERROR_NONE || total <= 0) return 0;
  XNodeTree* tree = info->recordingTree(env);
  if (tree == nullptr) return 0;
  std::unique_ptr<jvmtiFrameInfo[]> stack(new jvmtiFrameInfo[total]);
  jint count = 0;
  if (tree->fetchStack(total, stack.get(), &count) != JVMTI_ERROR_NONE || count == 0) return 0;
  int top = 0;
  for (int i = 0; entered > 0 && i < count && i < 4; i++) {
    if (tree->getMethodById(env, stack[i].method) == entered) {
      top = i + 1;
      break;
    }
  }
  int matched = 0;
  for (int i = count - 1 - frames.baseDepth; i >= top && matched < frames.open(); i--) {
    if (tree->getMethodById(env, stack[i].method) == frames.methods.items[matched]) matched++;
  }
  return frames.open() - matched;
}

// Closes that many innermost open frames by exit records of the present
// moment, as ended by an exception when so told.
void closeInnermostFrames(ThreadInfo* info, int count, bool byException, int generation, const LockHolder* held) {
  TracedFrames& frames = info->tracedFrames;
  for (int i = 0; i < count && frames.open() > 0; i++) {
    int method = frames.methods.items[frames.open() - 1];
    int r[5] = {EVENT_METHOD_EXIT, byException ? ~method : method, 0, 0, generation};
    putLong(r + 2, methodTimeNs(info, method));
    info->appendEvent(r, 5, held);
    frames.truncate(frames.open() - 1);
  }
}

// Before an entry right above a constructor's frame, without exception
// events: an untraced constructor called as its super or this call may
// have thrown, unseen, and ended it. Its being the caller tells it runs:
// four frames to read, not the stack.
bool innermostConstructorMayHaveEnded(JNIEnv* env, ThreadInfo* info, int entered) {
  const TracedFrames& frames = info->tracedFrames;
  if ((ourCapabilities & CAPABILITY_NO_EXCEPTION_EVENTS) == 0 || frames.unsure.length == 0 ||
      frames.unsure.items[frames.unsure.length - 1] != frames.open() - 1) {
    return false;
  }
  jmethodID caller = callerOfEntered(env, info, entered);
  return caller == nullptr ||
         info->recordingTree(env)->getMethodById(env, caller) != frames.methods.items[frames.open() - 1];
}

// Before a record of the thread: how many innermost open frames have ended
// unrecorded, read off the stack when an exception may have ended some, or
// when frames without hooks are innermost. `entered` is the method being
// entered, 0 for none; *byException tells how they ended.
int framesEndedBeforeRecord(JNIEnv* env, ThreadInfo* info, int entered, int exited, bool* byException) {
  TracedFrames& frames = info->tracedFrames;
  *byException = frames.mustReadStack();
  if (*byException) return framesEndedOffTheStack(env, info, entered);
  if (entered > 0 && innermostConstructorMayHaveEnded(env, info, entered)) {
    *byException = true;
    return framesEndedOffTheStack(env, info, entered);
  }
  if (!frames.innermostIsHookless()) return 0;
  return entered > 0 ? hooklessFramesEndedBeforeEntry(env, info, entered)
                     : hooklessFramesEndedBeforeExit(frames, exited);
}

// Less stack left here than the exit hooks of the frames around may need:
// an overflow can leave their exits unrecorded.
const unsigned long NEAR_STACK_END = 256 * 1024;

// A virtual thread runs on its carrier's stack: the native thread's own.
thread_local unsigned long tlsStackLow = 0;

bool nearStackEnd(ThreadInfo* info) {
  unsigned long& stackLow = info->isVirtual ? tlsStackLow : info->tracedFrames.stackLow;
  if (stackLow == 0) {
    unsigned long low = getCurrentThreadStackLow();
    stackLow = low == 0 ? 1 : low;
  }
  unsigned long here = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
  return stackLow > 1 && here - stackLow < NEAR_STACK_END;
}

// An exit by exception passes the method index inverted.
int exitedMethod(int method) { return method < 0 ? ~method : method; }

}  // namespace

int ourConstructorNameId = 0;

namespace {
bool isConstructor(const MethodRecord* record) {
  int constructorName = __atomic_load_n(&ourConstructorNameId, __ATOMIC_RELAXED);
  return record != nullptr && constructorName != 0 && record->methodName == constructorName;
}
}  // namespace

bool tracedFrameMayEndUnrecorded(int method) { return isConstructor(methodRecordOrNull(method)); }

bool ourTracingCanSetLineNumbers = false;
int ourTimeJumpWarnings = 0;

bool tracingLineNumbersEnabled() {
  static int disabled = -1;
  if (disabled < 0) disabled = ourOptions.isInternalOption("_tracing_disable_lines") ? 1 : 0;
  return disabled == 0 && ourTracingCanSetLineNumbers;
}

bool isTracingDebug() {
  static int debug = -1;
  if (debug < 0) debug = ourOptions.isDebug("tracing") ? 1 : 0;
  return debug == 1;
}

void excludeByAdaptiveTracing(JNIEnv* env, int method) {
  jclass core = ourClassCoreGlobalRef;
  jmethodID exclude = core == nullptr ? nullptr : env->GetStaticMethodID(core, "excludeByAdaptiveTracing", "(I)V");
  if (exclude == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  }
  env->CallStaticVoidMethod(core, exclude, method);
  assertJniImpl(env, SOURCE, __LINE__);
}

jlong tracingMethodEntry(JNIEnv* env, int method) {
  if (!tracingGatesOpen()) return 0;
  MethodRecord* record = methodRecordOrNull(method);
  // An index without a method record (any Java code may call the native).
  if (record == nullptr) return 1;
  if ((record->flags & METHOD_FLAG_EXCLUDED) != 0) {
    if (method < EXCLUSION_METHOD_LIMIT) excludeByAdaptiveTracing(env, method);
    return 1;
  }
  ThreadInfo* info = getRecordingThreadInfo(env);
  if (info == nullptr || info->excluded) return 1;
  int callerLine = 0;
  if (tracingLineNumbersEnabled()) {
    callerLine = info->callerLine;
    info->callerLine = 0;
  }
  int generation = ourCpuTracingGeneration;
  if (info->tracingGeneration != generation) {
    info->tracingGeneration = generation;
    info->traced = false;
    info->callerLine = 0;
  }
  // Frames that ended unrecorded (without exit hooks, or by an exception
  // no exit covered) are closed first, as the stack tells.
  TracedFrames& frames = info->tracedFrames;
  bool byException = false;
  int ended = info->traced ? framesEndedBeforeRecord(env, info, method, 0, &byException) : 0;
  bool unsure = isConstructor(record);
  // A virtual thread's first entry (every request's) walks its stack before
  // it takes its tracing state: the walk may lock, and touches only the
  // thread's own frames and its carrier's tree. Any other full-stack record
  // walks locked.
  int walked = -1;
  long walkedAt = 0;
  if (!info->traced && info->isVirtual) {
    XNodeTree* tree = info->recordingTree(env);
    if (tree == nullptr) return 1;
    walkedAt = getTimeNsForTracing();
    walked = tree->fillCurrentNodeJvmti_forTracing(env, tracingLineNumbersEnabled(), &frames);
  }
  withTracingState(info, walked >= 0 ? 7 : 6 + 5 * ended, !info->traced && walked < 0, [&](const LockHolder* held) {
    if (info->traced) {
      closeInnermostFrames(info, ended, byException, generation, held);
      int r[6] = {EVENT_METHOD_ENTER, method, 0, 0, generation, callerLine};
      putLong(r + 2, methodTimeNs(info, method));
      info->appendEvent(r, 6, held);
      frames.push(method, unsure);
    } else {
      long wall = walked >= 0 ? walkedAt : getTimeNsForTracing();
      long cpu = info->isVirtual ? wall : getCurrentThreadCpuTimeNs();
      int node = walked;
      if (node < 0) {
        XNodeTree* tree = info->recordingTree(env);
        if (tree == nullptr) return;
        node = tree->fillCurrentNodeJvmti_forTracing(env, tracingLineNumbersEnabled(), &frames);
      }
      int r[7] = {EVENT_METHOD_ENTER_FULL, node, 0, 0, 0, 0, generation};
      putLong(r + 2, wall);
      putLong(r + 4, cpu);
      info->appendEvent(r, 7, held);
      info->traced = true;
    }
  });
  return reinterpret_cast<jlong>(info);
}

void tracingMethodExit(JNIEnv* env, int method, jlong token) {
  if (!tracingGatesOpen()) return;
  ThreadInfo* info = threadInfoOfToken(env, token);
  if (info == nullptr || info->excluded) return;
  info->callerLine = 0;
  int generation = ourCpuTracingGeneration;
  if (info->tracingGeneration != generation) {
    info->tracingGeneration = generation;
    info->traced = false;
  }
  if (!info->traced) return;
  int exited = exitedMethod(method);
  TracedFrames& frames = info->tracedFrames;
  // An exit by exception closes the frames above it in playback anyway:
  // the stack is read before the next entry or return.
  bool byException = false;
  int ended = 0;
  if (method >= 0 || !frames.mustReadStack()) {
    ended = framesEndedBeforeRecord(env, info, 0, exited, &byException);
  } else if (frames.innermostIsHookless()) {
    ended = hooklessFramesEndedBeforeExit(frames, exited);
  }
  bool deep = method < 0 && nearStackEnd(info);
  withTracingState(info, 5 + 5 * ended, false, [&](const LockHolder* held) {
    if (!info->traced) return;
    closeInnermostFrames(info, ended, byException, generation, held);
    int r[5] = {EVENT_METHOD_EXIT, method, 0, 0, generation};
    putLong(r + 2, methodTimeNs(info, exited));
    info->appendEvent(r, 5, held);
    // Playback closes the innermost open frame of the method and those above.
    int at = frames.innermostOf(exited);
    frames.truncate(at >= 0 ? at : frames.open() - 1);
    if (method < 0) {
      // The exception goes on: a constructor's frame below may end in its
      // super or this call, frames near the stack's end without stack for
      // their exits.
      frames.suspect = frames.unsure.length > 0;
      frames.deep = frames.deep || deep;
    }
  });
}

void closeTracedFramesEndedAtCatch(JNIEnv* env, ThreadInfo* info, CodeLocation caught) {
  TracedFrames& frames = info->tracedFrames;
  if (info->excluded || !info->traced) return;
  bool deep = nearStackEnd(info);
  if (!frames.mustReadStack() && frames.unsure.length == 0 && !deep) return;
  if (!tracingGatesOpen() || info->tracingGeneration != ourCpuTracingGeneration) return;
  int offset = offsetInExitByException(info, env, caught);
  // The guard of an exit by exception: that exit had no stack left to run.
  if (offset == EXCEPTION_EXIT_GUARD) {
    frames.deep = true;
    return;
  }
  // An exit by exception passes it on.
  if (offset >= 0) return;
  int ended = framesEndedOffTheStack(env, info, 0);
  if (ended == 0) return;
  int generation = ourCpuTracingGeneration;
  withTracingState(info, 5 * ended, false, [&](const LockHolder* held) {
    if (info->traced) closeInnermostFrames(info, ended, true, generation, held);
  });
}

void tracingMethodLine(JNIEnv* env, int line) {
  ThreadInfo* info = getThreadInfoJvmti(env, nullptr);
  if (info != nullptr && !info->excluded) info->callerLine = line;
}

long getTimeDeltaNs(long nowNs, long startNs, int kind) {
  long delta = nowNs - startNs;
  if (delta >= 0) return delta;
  if (ourTimeJumpWarnings < 10) {
    ourTimeJumpWarnings++;
    XStringImpl<char> line("warning: tracing time jump: (");
    line.appendLong(kind);
    line.append(XStringImpl<char>("): "));
    line.appendLong(nowNs);
    line.appendChar(' ');
    line.appendLong(startNs);
    Logger::message(line);
  }
  return 0;
}

void resetStackTrace(ThreadInfo* info, bool currentThread) {
  if (!tracingRuns()) return;
  if (info == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  if (info->tracingFrame == -1) return;
  long cpu = cpuClockOf(info, currentThread);
  long wall = getTimeNsForTracing();
  if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
  int stamp = ourDB->currentStamp;
  for (int frame = info->tracingFrame; frame > 0; frame = ourFrameTable->getRecord(frame, true)->parent) {
    CpuProfilingRecord* record = info->getCpuProfilingRecord(frame);
    if (info->entryTimes.length == 0) Logger::error("assertion failed", SOURCE, __LINE__);
    long entry = info->entryTimes.pop();
    int method = XFrameStorage::getMethodOfFrame(frame);
    record->timeNs += isWallTimeFor(info, method) ? getTimeDeltaNs(wall, entry, 3) : getTimeDeltaNs(cpu, entry, 2);
    record->stamp = stamp;
  }
  if (info->entryTimes.length != 0) Logger::error("assertion failed", SOURCE, __LINE__);
}

void closeTracedFramesAtThreadEnd(const LockHolder& lock, ThreadInfo* info) {
  info->playEvents(lock);
  resetStackTrace(info, true);
  dropTracingStack(info);
}

namespace {
void refillEntryTimes(ThreadInfo* info, long wallNs, long cpuNs) {
  if (info->entryTimes.length != 0) Logger::error("assertion failed", SOURCE, __LINE__);
  for (int frame = info->tracingFrame; frame > 0; frame = ourFrameTable->getRecord(frame, true)->parent) {
    info->entryTimes.push(isWallTimeFor(info, XFrameStorage::getMethodOfFrame(frame)) ? wallNs : cpuNs);
  }
  int n = info->entryTimes.length;
  for (int i = 0; i < n / 2; i++) {
    long swap = info->entryTimes[i];
    info->entryTimes[i] = info->entryTimes[n - 1 - i];
    info->entryTimes[n - 1 - i] = swap;
  }
}
}  // namespace

void restoreStackTrace(ThreadInfo* info, bool currentThread) {
  if (!tracingRuns()) return;
  if (info == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  if (info->tracingFrame == -1) return;
  if (info->entryTimes.length != 0) Logger::error("assertion failed", SOURCE, __LINE__);
  refillEntryTimes(info, getTimeNsForTracing(), cpuClockOf(info, currentThread));
}

void restoreStackTraceInPlayEvent(ThreadInfo* info, long wallNs, long cpuNs) {
  if (!tracingRuns()) return;
  if (info == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  if (info->tracingFrame == -1) return;
  refillEntryTimes(info, wallNs, cpuNs);
}

// ---- playback, under ourLock

namespace {

void countInvocation(ThreadInfo* info, int frame) {
  CpuProfilingRecord* record = info->getCpuProfilingRecord(frame);
  record->invocations += 1;
  record->stamp = ourDB->currentStamp;
}

void logWithMethod(const char* text, int method) {
  XStringImpl<char> line(text);
  line.appendLong(method);
  Logger::message(line);
}

void logStale(const char* text, int method, int generation) {
  XStringImpl<char> line(text);
  line.appendLong(method);
  line.append(XStringImpl<char>(" event_gen: "));
  line.appendLong(generation);
  line.append(XStringImpl<char>(" current: "));
  line.appendLong(ourCpuTracingGeneration);
  Logger::message(line);
}

MethodRecord* methodRecordCreated(int method) {
  if (method < 0) Logger::error("assertion failed", SOURCE, __LINE__);
  return ourMethodTable->getRecord(method, true);
}

void growStatistics(int method) {
  while (ourAdaptiveTracingMethodInvocationCounts.length <= method) ourAdaptiveTracingMethodInvocationCounts.push(0);
  while (ourAdaptiveTracingMethodTimesNs.length <= method) ourAdaptiveTracingMethodTimesNs.push(0);
}

void excludeCallees(int method) {
  XVector<int, 10> pending;
  int slots = ourFrameTable->store.chunkCount * XIntChunkMap<FrameRecord>::CHUNK_SIZE;
  for (int frame = 0; frame < slots; frame++) {
    FrameRecord* record = ourFrameTable->store.getPtr(frame, false);
    if (record == nullptr || record->stamp <= 0) continue;
    if (XFrameStorage::getMethodOfFrame(frame) == method && !XFrameStorage::isRecursive(frame)) pending.push(frame);
  }
  while (pending.length > 0) {
    int frame = pending.pop();
    int callee = XFrameStorage::getMethodOfFrame(frame);
    if (callee < 0) Logger::error("assertion failed", SOURCE, __LINE__);
    MethodRecord* record = methodRecordCreated(callee);
    if ((record->flags & (METHOD_FLAG_EXCLUDED | METHOD_FLAG_NEVER_EXCLUDED)) == 0) {
      if (isTracingDebug()) {
        Logger::message(XStringImpl<char>("adaptive_filter: (exclude callee) ") +
                        XFrameStorage::getMethodDescription(callee));
      }
      record->flags |= METHOD_FLAG_EXCLUDED | METHOD_FLAG_EXCLUDED_MARK;
      record->stamp = ourDB->currentStamp;
    }
    for (int child = ourFrameTable->getRecord(frame, true)->firstChild; child > 0;
         child = ourFrameTable->getRecord(child, true)->nextSibling) {
      pending.push(child);
    }
  }
}

void adaptiveAccounting(int method, long durationNs) {
  const TracingSettings& settings = ourTracingSettings;
  if (!settings.adaptive) return;
  growStatistics(method);
  long count = ourAdaptiveTracingMethodInvocationCounts[method];
  if (count >= COUNT_FROZEN) return;
  count++;
  ourAdaptiveTracingMethodInvocationCounts[method] = count;
  long total = ourAdaptiveTracingMethodTimesNs[method] + durationNs;
  ourAdaptiveTracingMethodTimesNs[method] = total;
  long sinceMinimum = count - settings.adaptiveMinMethodInvocationCount;
  if (sinceMinimum < 0 || sinceMinimum % JUDGEMENT_PERIOD != 0) return;
  long average = total / count;
  if (average >= settings.adaptiveMaxAverageMethodTimeNs) return;
  long elapsed = ourUptimeProvider.getUptimeNs() - ourCpuProfilingStartNs;
  if (elapsed <= 0) {
    XStringImpl<char> line("adaptive_filter: warning: tracingTimeNs=");
    line.appendLong(elapsed);
    Logger::message(line);
    return;
  }
  double share = 100.0 * static_cast<double>(total) / static_cast<double>(elapsed);
  if (!(share > settings.adaptiveMinMethodTimePercent)) return;
  MethodRecord* record = methodRecordCreated(method);
  if ((record->flags & METHOD_FLAG_NEVER_EXCLUDED) != 0) return;
  if ((record->flags & METHOD_FLAG_EXCLUDED) != 0) {
    if (isTracingDebug()) {
      Logger::message(XStringImpl<char>("adaptive_filter: (already excluded) ") +
                      XFrameStorage::getMethodDescription(method));
    }
    return;
  }
  if (isTracingDebug()) {
    XStringImpl<char> line("adaptive_filter: ");
    line.append(XFrameStorage::getMethodDescription(method));
    line.append(XStringImpl<char>("\n  cnt="));
    line.appendLong(count);
    line.append(XStringImpl<char>(" avg_ns="));
    line.appendLong(average);
    line.append(XStringImpl<char>(" time_ns="));
    line.appendLong(total);
    line.append(XStringImpl<char>(" ("));
    line.append(doubleToString(share, 3));
    line.append(XStringImpl<char>("% at tracing_time_ms="));
    line.appendLong(elapsed / 1000000);
    line.append(XStringImpl<char>(")"));
    Logger::message(line);
  }
  record->flags |= METHOD_FLAG_EXCLUDED;
  record->stamp = ourDB->currentStamp;
  excludeCallees(method);
}

}  // namespace

void ThreadInfo::playMethodEnter1(int node, long wallNs, long cpuNs, int generation) {
  dropTracingStack(this);
  tracingCarrier = playingCarrier;
  tracingFrame = getFrameFromNode(node);
  restoreStackTraceInPlayEvent(this, wallNs, cpuNs);
  if (generation == ourCpuTracingGeneration && tracingFrame > 0) countInvocation(this, tracingFrame);
}

void ThreadInfo::playMethodEnter2(int method, long timeNs, int generation, int callerLine) {
  exceptionExitFrame = -1;
  if (generation != ourCpuTracingGeneration) {
    dropTracingStack(this);
    logStale("warning: p_m_enter: 1: ", method, generation);
    return;
  }
  if (tracingFrame == -1) {
    dropTracingStack(this);
    if (isTracingDebug()) logWithMethod("warning: p_m_enter: 2: ", method);
    return;
  }
  int child = XFrameStorage::getChild(tracingFrame, method, callerLine);
  if (tracingFrame == 0) tracingCarrier = playingCarrier;
  entryTimes.push(timeNs);
  tracingFrame = child;
  countInvocation(this, child);
}

namespace {

int parentOf(int frame) { return ourFrameTable->getRecord(frame, true)->parent; }

// The innermost open frame of the method, -1 when none is open.
int openFrameOf(const ThreadInfo* info, int method) {
  int frame = info->tracingFrame;
  for (int k = 0; k < info->entryTimes.length && frame > 0; k++, frame = parentOf(frame)) {
    if (XFrameStorage::getMethodOfFrame(frame) == method) return frame;
  }
  return -1;
}

// A debug line on a frame closed by the exit of another method.
void logExitStep(const char* head, int method, const char* step, int closed) {
  if (!isTracingDebug()) return;
  XStringImpl<char> line(head);
  line.appendLong(method);
  line.append(XStringImpl<char>(step));
  line.appendLong(closed);
  Logger::message(line);
}

// Closes an open frame at the exit of its method (inverted for an exit by
// exception), and the frames above it that had no exit of their own.
void closeExitedFrame(ThreadInfo* info, int target, int exited, long timeNs) {
  int method = exitedMethod(exited);
  // The frames above the exited one ended without an exit of their own
  // (their hook could not run): they end with it. Excluded ones count
  // nothing; a frame on the other clock cannot be timed by this one.
  while (info->tracingFrame != target) {
    int frame = info->tracingFrame;
    int current = XFrameStorage::getMethodOfFrame(frame);
    long entry = info->entryTimes.pop();
    info->tracingFrame = parentOf(frame);
    if ((XFrameStorage::getMethodFlags(current) & METHOD_FLAG_EXCLUDED) != 0) {
      logExitStep("p_m_exit: 3: ", method, " skipping excluded: ", current);
    } else if (isWallTimeFor(info, current) == isWallTimeFor(info, method)) {
      CpuProfilingRecord* record = info->getCpuProfilingRecord(frame);
      record->timeNs += getTimeDeltaNs(timeNs, entry, 1);
      record->stamp = ourDB->currentStamp;
      logExitStep("p_m_exit: 5: ", method, " closing ended: ", current);
    }
  }
  info->tracingFrame = parentOf(target);
  long duration = getTimeDeltaNs(timeNs, info->entryTimes.pop(), 1);
  CpuProfilingRecord* record = info->getCpuProfilingRecord(target);
  record->timeNs += duration;
  record->stamp = ourDB->currentStamp;
  adaptiveAccounting(method, duration);
  // An exception record naming the tracing frame was thrown where the first
  // of a run of exits by exception began.
  if (exited >= 0) {
    info->exceptionExitFrame = -1;
  } else if (info->exceptionExitFrame == -1) {
    info->exceptionExitFrame = target;
  }
}

}  // namespace

void ThreadInfo::playMethodExit(int exited, long timeNs, int generation) {
  int method = exitedMethod(exited);
  if (generation != ourCpuTracingGeneration) {
    dropTracingStack(this);
    logStale("warning: p_m_exit: 1: ", method, generation);
    return;
  }
  if (tracingFrame == -1) {
    dropTracingStack(this);
    if (isTracingDebug()) logWithMethod("warning: p_m_exit: 2: ", method);
    return;
  }
  int target = openFrameOf(this, method);
  if (target > 0) {
    closeExitedFrame(this, target, exited, timeNs);
    return;
  }
  // Not open: past excluded frames only (their entries were recorded before
  // their exclusion), an exit that matches no open frame breaks the stack.
  int frame = tracingFrame;
  for (;;) {
    int current = XFrameStorage::getMethodOfFrame(frame);
    if (current == method) {
      // Its frame, but no entry time is left for it.
      tracingFrame = parentOf(frame);
      dropTracingStack(this);
      XStringImpl<char> line("warning: p_m_exit: 4: ");
      line.appendLong(method);
      line.appendChar(' ');
      line.appendLong(frame);
      line.append(XStringImpl<char>("->"));
      line.appendLong(tracingFrame);
      line.append(XStringImpl<char>(" name="));
      line.append(name);
      Logger::message(line);
      return;
    }
    if ((XFrameStorage::getMethodFlags(current) & METHOD_FLAG_EXCLUDED) == 0) {
      resetStackTrace(this, false);
      dropTracingStack(this);
      XStringImpl<char> line("warning: p_m_exit: 3_2: ");
      line.appendLong(method);
      line.append(XStringImpl<char>(" expected: "));
      line.appendLong(current);
      Logger::message(line);
      return;
    }
    logExitStep("p_m_exit: 3: ", method, " skipping excluded: ", current);
    if (entryTimes.length > 0) entryTimes.pop();
    frame = parentOf(frame);
    tracingFrame = frame;
    if (frame > 0 && entryTimes.length > 0) continue;
    dropTracingStack(this);
    XStringImpl<char> line("warning: p_m_exit: 3_1: ");
    line.appendLong(method);
    line.append(XStringImpl<char>(" _frame="));
    line.appendLong(frame);
    line.append(XStringImpl<char>(" size1="));
    line.appendLong(entryTimes.length);
    Logger::message(line);
    return;
  }
}

// ---- the natives: never a failure towards Java

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_runtime_Callback_kpxMethodEntry0(JNIEnv* env, jclass,
                                                                                     jint method) {
  jlong token = 1;
  if (runGuarded(SOURCE, __LINE__, [&] { token = tracingMethodEntry(env, method); }) != GuardOutcome::Completed) {
    token = 1;
  }
  if (env->ExceptionCheck()) env->ExceptionClear();
  return token;
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_kpxMethodExit0(JNIEnv* env, jclass, jint method,
                                                                                   jlong token) {
  runGuarded(SOURCE, __LINE__, [&] { tracingMethodExit(env, method, token); });
  if (env->ExceptionCheck()) env->ExceptionClear();
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_kpxMethodLine0(JNIEnv* env, jclass, jint line) {
  runGuarded(SOURCE, __LINE__, [&] { tracingMethodLine(env, line); });
  if (env->ExceptionCheck()) env->ExceptionClear();
}
