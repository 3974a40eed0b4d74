// Recording one allocated object: the mode and the record-each filter, the
// allocator node or frame, the object record and the allocation event; or,
// in object counting with heap sampling, one count at the allocation point.
#include <jvmti.h>

#include <atomic>

#include "cpu/CountingSupport.h"
#include "cpu/CpuProfilingState.h"
#include "cpu/EventRecords.h"
#include "cpu/FrameStorage.h"
#include "cpu/NodeTree.h"
#include "cpu/ThreadInfo.h"
#include "cpu/VirtualThreads.h"
#include "db/DB.h"
#include "db/XMethod.h"
#include "foundation/Guard.h"
#include "foundation/Logger.h"
#include "foundation/XLock.h"
#include "memory/AllocationHooks.h"
#include "memory/ObjectEnumerator.h"
#include "memory/RecordEachCountdown.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/CoreNatives.h"
#include "startup/JvmtiUtils.h"
#include "startup/Options.h"

namespace {

const char* const SOURCE = "Instrumentation";
const long ALLOCATION_MASK = 0x6002;
const long ALLOCATION_SAMPLED = 0x2002;
const long ALLOCATION_COUNTING = 0x4002;
const long ALLOCATION_EXACT = 0x2;
// Small enough that the JVM places it in a TLAB rather than outside.
const jlong SMALL_OBJECT = 256;
// The arrays a thread allocates to reach its sampling point, and how much
// it allocates so at most.
const jsize FILLER_LENGTH = 128;
const long REACH_LIMIT = 64L << 20;

std::atomic<bool> ourSamplingPointWarned{false};
// Set while this thread allocates its way to its sampling point, and once
// heap sampling sampled one of those arrays.
thread_local bool tlsReachingSamplingPoint = false;
thread_local bool tlsReachedSamplingPoint = false;

int ourReusedCount = 0;
int ourTotalCount = 0;
int ourStatsEnabled = -1;
int ourStripeMask = -1;

bool allocStatsEnabled() {
  if (ourStatsEnabled < 0) ourStatsEnabled = ourOptions.isDebug("alloc_stats") ? 1 : 0;
  return ourStatsEnabled == 1;
}

int atomicIncrement(int* counter) {
  int current = __atomic_load_n(counter, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(counter, &current, current + 1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return current + 1;
}

void noteReuse(bool reused) {
  if (!allocStatsEnabled()) return;
  int reusedNow = reused ? atomicIncrement(&ourReusedCount) : __atomic_load_n(&ourReusedCount, __ATOMIC_RELAXED);
  int total = atomicIncrement(&ourTotalCount);
  if (total % 10000 != 0) return;
  XStringImpl<char> message("alloc_stats: reused ");
  message.appendLong(reusedNow);
  message.append(XStringImpl<char>(" of "));
  message.appendLong(total);
  message.append(XStringImpl<char>(" ("));
  message.appendLong(static_cast<long>(reusedNow) * 100 / total);
  message.append(XStringImpl<char>("%)"));
  Logger::message(message);
}

// The ThreadInfo an object made by the calling thread goes to: a platform
// thread's own; a virtual thread's carrier's, whose node tree the virtual
// thread records with and whose allocation state is the JVM's (the JVM
// samples the objects of each platform thread).
ThreadInfo* allocatingThread(JNIEnv* jni, bool* isVirtual) {
  ThreadInfo* thread = getThreadInfoJvmti(jni, nullptr);
  *isVirtual = false;
  if (!VirtualThreads::supported() || (thread != nullptr && !thread->isVirtual)) return thread;
  // No ThreadInfo where a platform thread would have its own: a virtual one.
  ThreadInfo* carrier = VirtualThreads::platformThreadInfo(jni);
  if (carrier == nullptr) return thread;
  *isVirtual = true;
  return carrier;
}

// One count at the allocation point of the running method and line.
void countObject(JNIEnv* jni, ThreadInfo* thread, jobject object, jclass objectClass, int line) {
  XNodeTree* tree = thread->getNodeTree();
  int top = tree->getTopMethodIndex(jni);
  if (top <= 0) return;
  int classAllocMethod = getClassAllocMethod(jni, object, objectClass);
  if (classAllocMethod < 0) Logger::error("assertion failed", SOURCE, __LINE__);
  int classNameId = ourMethodTable->getRecord(classAllocMethod, true)->className;
  long* base = tree->getAllocCounterPtrBase(tree->getCodePoint(top, line), classNameId);
  if (ourStripeMask < 0) ourStripeMask = CountingSupportBase::getFactor() - 1;
  long* counter = base + static_cast<long>(ourStripeMask & thread->trn) * 4096;
  long value = __atomic_load_n(counter, __ATOMIC_RELAXED);
  // A lost increment under a race is accepted: one exchange, no loop.
  __atomic_compare_exchange_n(counter, &value, value + 1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

jint recordObject(JNIEnv* jni, ThreadInfo* thread, jobject object, jclass objectClass, jlong size, jint cachedNode,
                  jint classAllocMethod, jint line, jvmtiPhase phase, bool counting, const LockHolder* held) {
  thread->createdObjectCount += 1;
  if (jni == nullptr || object == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  if (counting) {
    countObject(jni, thread, object, objectClass, line);
    return 0;
  }
  if (size <= 0) check_JVMTI_error_impl(ourJVMTI->GetObjectSize(object, &size), SOURCE, __LINE__);
  thread->createdObjectSize += size;
  const AllocationRecordingSettings& settings = ourAllocationRecordingSettings;
  if (size < settings.sizeLimit) {
    if (settings.recordEach == 0) return cachedNode;
    if (settings.recordEach > 1) {
      if (classAllocMethod == 0) classAllocMethod = getClassAllocMethod(jni, object, objectClass);
      if (!RecordEachCountdown::take(classAllocMethod, settings.recordEach)) return cachedNode;
    }
  }
  // While a control operation runs, the recording waits for it.
  bool takeLock = held == nullptr && CpuTracingPseudoLock::ourLocked;
  LockHolder pseudo(takeLock ? &ourLock : nullptr, "kpxInitImpl");
  const LockHolder* lock = held != nullptr ? held : (takeLock ? &pseudo : nullptr);

  bool sampled = (ourStatus & ALLOCATION_MASK) == ALLOCATION_SAMPLED;
  bool heapSampling = (ourCapabilities & CAPABILITY_HEAP_SAMPLING) != 0;
  XNodeTree* tree = thread->getNodeTree();
  int node = 0;
  int parentFrame = -1;
  if (phase == JVMTI_PHASE_START) {
    if (sampled) {
      // A start-phase object has no sampled frame: the VM start pseudo frame.
      LockHolder frames(lock == nullptr ? &ourLock : nullptr, "kpxInitImpl:vmstart");
      parentFrame = ensureVMStartFrame(lock != nullptr ? *lock : frames);
    } else {
      node = tree->getVmStartNode();
    }
  } else if (sampled) {
    parentFrame = thread->lastSampledFrame;
  } else if (heapSampling) {
    node = tree->fillCurrentNodeJvmti_notForTracing_withOwnLine(jni);
  } else {
    bool reused = cachedNode > 0;
    if (!reused) cachedNode = tree->fillCurrentNodeJvmti_notForTracing_noOwnLine(jni, nullptr);
    noteReuse(reused);
    node = cachedNode > 0 ? tree->tryGetOwnLineChildNode(cachedNode, line) : 0;
  }
  if (classAllocMethod == 0) classAllocMethod = getClassAllocMethod(jni, object, objectClass);
  int allocator;
  if (sampled) {
    LockHolder frames(lock == nullptr ? &ourLock : nullptr, "kpxInitImpl:frames");
    const LockHolder& framesLock = lock != nullptr ? *lock : frames;
    if (parentFrame <= 0) parentFrame = ensureUnknownAllocatorFrame(framesLock);
    allocator = -XFrameStorage::getChild(parentFrame, classAllocMethod);
  } else {
    if (node <= 0) node = tree->getUnknownAllocatorNode();
    allocator = tree->getChildNode(node, classAllocMethod);
  }
  if (ourObjectEnumerator != nullptr) ourObjectEnumerator->createObjectAllocator(object, thread, allocator);
  int record[4] = {EVENT_ALLOCATION, 0, 0, allocator};
  putLong(record + 1, size);
  thread->appendEvent(record, 4, lock);
  return cachedNode;
}

// Beside heap sampling, a site records only for a thread that heap sampling
// does not follow yet, and only an object that heap sampling has not
// recorded; such a thread is then brought to its sampling point.
bool siteRecordsFor(JNIEnv* jni, jobject object) {
  bool isVirtual = false;
  ThreadInfo* thread = allocatingThread(jni, &isVirtual);
  if (thread != nullptr && thread->atSamplingPoint.load(std::memory_order_relaxed)) return false;
  jlong tag = 0;
  bool recorded = ourJVMTI->GetTag(object, &tag) == JVMTI_ERROR_NONE && static_cast<int>(tag) > 0;
  if (thread != nullptr && !thread->isPseudoThread() && reachSamplingPoint(jni)) {
    thread->atSamplingPoint.store(true, std::memory_order_relaxed);
  }
  return !recorded;
}

}  // namespace

int ensureVMStartFrame(const LockHolder&) {
  return XFrameStorage::getPseudoFrame(&XFrameStorage::ourVMStartFrame, "<Objects allocated during JVM startup>");
}

int ensureUnknownAllocatorFrame(const LockHolder&) {
  return XFrameStorage::getPseudoFrame(&XFrameStorage::ourUnknownAllocatorFrame,
                                       "<Stack trace could not be retrieved>");
}

int getClassAllocMethod(JNIEnv* jni, jobject object, jclass objectClass) {
  jclass klass = objectClass != nullptr ? objectClass : jni->GetObjectClass(object);
  if (klass == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  jvmtiEnv* tags = ourJVMTI_AllocatorMethod;
  jlong tag = 0;
  int index = 0;
  if (tags != nullptr && tags->GetTag(klass, &tag) == JVMTI_ERROR_NONE && tag != 0) {
    index = static_cast<int>(tag);
  } else {
    LockHolder lock(&ourLock, "AllocationRecording:classAllocMethod");
    XStringImpl<char> empty;
    index = XMethod::getByName(getClassNameJvmti(klass, "<unknown>"), XStringImpl<char>("<<init>>"),
                               XStringImpl<char>("()"), XStringImpl<char>("void"), empty, false);
    // A failure only means the next object of the class looks it up again.
    if (tags != nullptr) tags->SetTag(klass, index);
  }
  if (objectClass == nullptr) jni->DeleteLocalRef(klass);
  return index;
}

jint kpxInitImpl(JNIEnv* jni, jobject object, jclass objectClass, jlong size, jint cachedNode, jint classAllocMethod,
                 jint line) {
  long mode = ourStatus & ALLOCATION_MASK;
  bool counting = (ourCapabilities & CAPABILITY_HEAP_SAMPLING) != 0 && mode == ALLOCATION_COUNTING;
  if (!counting && (ourStatus & 0x4002) != 2) return cachedNode;
  bool isVirtual = false;
  ThreadInfo* thread = allocatingThread(jni, &isVirtual);
  // A node cached in the method's frame may be of another carrier's tree.
  if (isVirtual) cachedNode = 0;
  if (thread == nullptr) thread = ourUnknownAllocatorThread;
  if (thread == nullptr || thread->excluded) return cachedNode;
  jvmtiPhase phase = JVMTI_PHASE_DEAD;
  if (ourJVMTI->GetPhase(&phase) != JVMTI_ERROR_NONE) return 0;
  if (ourVmDeathCalled.load() || (phase != JVMTI_PHASE_LIVE && phase != JVMTI_PHASE_START)) return 0;
  if (thread->isPseudoThread()) {
    // Several threads share a pseudo thread: its countdown, counters, tree
    // and buffer are used under ourLock only.
    LockHolder lock(&ourLock, "kpxInitImpl:pseudo");
    return recordObject(jni, thread, object, objectClass, size, cachedNode, classAllocMethod, line, phase, counting,
                        &lock);
  }
  return recordObject(jni, thread, object, objectClass, size, cachedNode, classAllocMethod, line, phase, counting,
                      nullptr);
}

void JNICALL vm_object_alloc_handler(jvmtiEnv*, JNIEnv* jni, jthread, jobject object, jclass, jlong) {
  guardCallback("AllocationHooks", __LINE__, [&] { kpxInitImpl(jni, object, nullptr, 0, -1, 0, 0); });
}

void JNICALL HeapSampling::sampledObjectAlloc(jvmtiEnv*, JNIEnv* jni, jthread, jobject object, jclass klass,
                                              jlong size) {
  guardCallback("AllocationHooks", __LINE__, [&] {
    // A small object is sampled in its TLAB's slow path or refill, after
    // which the JVM ends the TLAB at the thread's next object.
    if (tlsReachingSamplingPoint) {
      if (size < SMALL_OBJECT) tlsReachedSamplingPoint = true;
      return;
    }
    if (size < SMALL_OBJECT && (ourCapabilities & CAPABILITY_ALLOCATION) != 0) {
      bool isVirtual = false;
      ThreadInfo* thread = allocatingThread(jni, &isVirtual);
      if (thread != nullptr) thread->atSamplingPoint.store(true, std::memory_order_relaxed);
    }
    kpxInitImpl(jni, object, klass, size, 0, 0, 0);
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_runtime_Callback_kpxInit0(JNIEnv* env, jclass, jobject object,
                                                                          jint cachedNode, jint classAllocMethod,
                                                                          jshort line) {
  // A failure loses this record only: no Java exception, so `new` never
  // throws because of the agent.
  jint result = cachedNode;
  runGuarded("AllocationRecording", __LINE__, [&] {
    bool besideSampling = (ourCapabilities & CAPABILITY_HEAP_SAMPLING) != 0;
    if (besideSampling && ((ourStatus & ALLOCATION_MASK) != ALLOCATION_EXACT || !siteRecordsFor(env, object))) return;
    result = kpxInitImpl(env, object, nullptr, 0, cachedNode, classAllocMethod, static_cast<jint>(line) & 0xFFFF);
  });
  return result;
}

bool reachSamplingPoint(JNIEnv* jni) {
  tlsReachingSamplingPoint = true;
  tlsReachedSamplingPoint = false;
  long allocated = 0;
  // A stop turns sampling off: then nothing is sampled any more.
  for (; allocated < REACH_LIMIT && !tlsReachedSamplingPoint && (ourStatus & ALLOCATION_MASK) == ALLOCATION_EXACT;
       allocated += FILLER_LENGTH) {
    jbyteArray filler = jni->NewByteArray(FILLER_LENGTH);
    if (filler == nullptr) break;
    jni->DeleteLocalRef(filler);
  }
  tlsReachingSamplingPoint = false;
  if (jni->ExceptionCheck()) jni->ExceptionClear();
  if (!tlsReachedSamplingPoint && allocated >= REACH_LIMIT && !ourSamplingPointWarned.exchange(true)) {
    Logger::message("heap_sampling: a thread did not reach its sampling point; its objects are recorded from its "
                    "next sampled object on");
  }
  return tlsReachedSamplingPoint;
}

void resetAllocationRecording() {
  ourReusedCount = 0;
  ourTotalCount = 0;
  ourStatsEnabled = -1;
  ourStripeMask = -1;
}
