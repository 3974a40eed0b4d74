#include "cpu/ThreadInfo.h"

#include <jvmti.h>

#include <cstring>

#include "cpu/EventBufferPool.h"
#include "cpu/NodeTree.h"
#include "db/DB.h"
#include "db/StringPool.h"
#include "foundation/Clocks.h"
#include "foundation/UptimeProvider.h"
#include "startup/AgentGlobals.h"

XMap<int, ThreadInfo*> ThreadInfo::ourTRN2ThreadInfo(128);
int ThreadInfo::ourRunningNumber = 0;
IndexPool ThreadInfo::ourIndexForTFIPool(1);
long ThreadInfo::ourCreatedObjectCountInDeadThreads = 0;
long ThreadInfo::ourCreatedObjectSizeInDeadThreads = 0;
int ThreadInfo::ourGeneration = 0;

int ThreadInfo::rowTrn() const {
  if (!isVirtual) return trn;
  ThreadInfo* carrier = ourTRN2ThreadInfo.get(playingCarrier, nullptr);
  if (carrier != nullptr) return carrier->trn;
  return ourOldestFinishedThreads != nullptr ? ourOldestFinishedThreads->trn : 0;
}

int ThreadInfo::rowTfi(int carrierTrn) const {
  if (!isVirtual) return tfiIndex;
  ThreadInfo* carrier = ourTRN2ThreadInfo.get(carrierTrn, nullptr);
  if (carrier != nullptr) return carrier->tfiIndex;
  return ourOldestFinishedThreads != nullptr ? ourOldestFinishedThreads->tfiIndex : 0;
}

XSet<ThreadInfo*> ourAllThreadInfos(128);
XVector<int, 10> ourFinishedThreadTRNs(100);

ThreadInfo* ourOldestFinishedThreads = nullptr;
ThreadInfo* ourVMStartThread = nullptr;
ThreadInfo* ourUnknownAllocatorThread = nullptr;
ThreadInfo* ourThreadUnknown = nullptr;

namespace {

// One reader or writer of a thread's name at a time, released on every way out.
struct NameClaim {
  ThreadInfo* info;
  bool held;
  explicit NameClaim(ThreadInfo* owner) : info(owner) {
    bool expected = false;
    held = info->nameBusy.compare_exchange_strong(expected, true, std::memory_order_acquire);
  }
  ~NameClaim() {
    if (held) info->nameBusy.store(false, std::memory_order_release);
  }
  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;
};

}  // namespace

ThreadInfo::ThreadInfo(long nativeId, jobject thread)
    : callerLine(0),
      tracingGeneration(-1),
      traced(false),
      openMonitorRow(0),
      nodeTree(nullptr),
      nodeToFrame(nullptr),
      eventBuffer(nullptr),
      writePosition(0),
      playPosition(0),
      nativeThreadId(nativeId),
      threadRef(thread),
      threadRecordIndex(0),
      tfiIndex(0),
      trn(0),
      lastSampledFrame(-1),
      frozenFrame(-1),
      frozenCpuTime(-1),
      frozenSinceUptime(-1),
      createdObjectCount(0),
      createdObjectSize(0),
      agentName(false),
      excluded(false),
      agentThread(false),
      nameKnown(false),
      daemon(false),
      namePending(false),
      appliedNameId(-1),
      pendingExceptionClass(-1),
      pendingExceptionNode(-1),
      pendingExceptionId(0),
      pendingExceptionRecorded(false),
      exceptionExitMethod(nullptr),
      tracingFrame(-1),
      lastExceptionId(0),
      lastExceptionRecord(0),
      exceptionExitFrame(-1),
      // The thread-start handling sets the CPU time the thread counts from.
      lastSampleCpuTime(0),
      lastSampleWallTime(nativeId != 0 ? getTimeNs() : 0),
      tracingBusy(0),
      nameBusy(false),
      ending(false),
      atSamplingPoint(false),
      isVirtual(false),
      recordingCarrier(0),
      playingCarrier(0),
      carriesVirtualThreads(false),
      carrier(false),
      carrierBaseMethod(0),
      bufferCapacity(EVENT_BUFFER_INTS),
      tracingCarrier(0),
      pendingBlockOwner(0),
      pendingBlockSince(0),
      nextEnded(nullptr),
      outgrownBuffers() {}

ThreadInfo::ThreadInfo(const XStringImpl<char>& threadName, const XStringImpl<char>& group, long nativeId,
                       long rowNativeThreadId, jobject thread, bool isDaemon)
    : ThreadInfo(nativeId, thread) {
  if (ourDB == nullptr) Logger::error("db is NULL", "ThreadInfo", __LINE__);
  ThreadTable* threads = ourDB->threadTable;
  threadRecordIndex = threads->pool.nextIndex();
  tfiIndex = ourIndexForTFIPool.nextIndex();
  trn = ourRunningNumber + 1;
  ourRunningNumber = trn;

  setThreadName(threadName);
  groupName = group;
  // A name given here reaches the row like one read later.
  namePending = name.length > 0;
  nameKnown = name.length > 0;

  int groupId = StringPool::getStrIDImpl(group.text, false);
  ThreadRecord* row = threads->getRecord(threadRecordIndex, true);
  row->groupName = groupId;
  row->daemon = isDaemon ? 1 : 0;
  row->nativeThreadId = rowNativeThreadId;
  row->startUptimeNs = nativeId != 0 ? ourUptimeProvider.getUptimeNs() : 0;
  row->tfiIndex = tfiIndex;
  row->trn = trn;
  row->stamp = ourDB->currentStamp;
  // Last, so that a failure above leaves no entry pointing at a dead object.
  ourTRN2ThreadInfo.put(trn, this);
}

ThreadInfo* ThreadInfo::newVirtual() {
  ThreadInfo* info = new ThreadInfo(0, nullptr);
  info->isVirtual = true;
  info->nameKnown = true;
  info->bufferCapacity = EventBufferPool::SMALL_INTS;
  info->exceptionMemo.startSmall();
  return info;
}

ThreadInfo::~ThreadInfo() {
  if (!isVirtual) ourTRN2ThreadInfo.remove(trn);
  ourCreatedObjectCountInDeadThreads += createdObjectCount;
  ourCreatedObjectSizeInDeadThreads += createdObjectSize;
  if (isVirtual) {
    EventBufferPool::give(eventBuffer);
    for (int* outgrown : outgrownBuffers) EventBufferPool::give(outgrown);
  } else {
    delete[] eventBuffer;
  }
  delete nodeToFrame;
  delete nodeTree;
}

void ThreadInfo::onThreadStart(const LockHolder&) { ourAllThreadInfos.add(this); }

void ThreadInfo::setThreadName(const XStringImpl<char>& newName) {
  if (&newName != &name) name = newName;
  appliedNameId = -1;
  namePending = true;
  agentName = name.startsWith("KPXAgent-");
  excluded = agentName || name.startsWith("KPX-Process-Exit-Listener");
  agentThread = name.startsWith("KPXAgent-AsyncSamplingEventsProcessor") || name.startsWith("KPXAgent-CpuSampler") ||
                name.startsWith("KPXAgent-OomeSnapshotDetector") || name.startsWith("KPXAgent-Collector");
}

void ThreadInfo::applyThreadNameToDB(DB* db) {
  if (db == nullptr) Logger::error("assertion failed: value is NULL", "ThreadInfo", __LINE__);
  if (isVirtual) return;
  // The thread is reading its own name: it stays pending for the next time.
  NameClaim claim(this);
  if (!claim.held) return;
  ThreadRecord* row = db->threadTable->getRecord(threadRecordIndex, true);
  if (appliedNameId == row->name) return;
  int id = StringPool::getStrIDImpl(name.text, false);
  appliedNameId = id;
  if (id == row->name) return;
  row->name = id;
  row->daemon = daemon ? 1 : 0;
  row->groupName = StringPool::getStrIDImpl(groupName.text, false);
  row->stamp = db->currentStamp;
}

void ThreadInfo::forgetAll(JNIEnv* jni) {
  for (int i = 0; i < ourTRN2ThreadInfo.capacity; i++) {
    if (ourTRN2ThreadInfo.states[i] != xhash::FULL) continue;
    ThreadInfo* info = ourTRN2ThreadInfo.values[i];
    if (info->threadRef != nullptr && jni != nullptr) jni->DeleteGlobalRef(info->threadRef);
    info->threadRef = nullptr;
  }
  reset();
}

void ThreadInfo::reset() {
  ourGeneration++;
  ourTRN2ThreadInfo.clearMap();
  ourRunningNumber = 0;
  ourIndexForTFIPool.clearIndexPool();
  ourCreatedObjectCountInDeadThreads = 0;
  ourCreatedObjectSizeInDeadThreads = 0;
  for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
    if (ourAllThreadInfos.states[i] == xhash::FULL) ourAllThreadInfos.remove(ourAllThreadInfos.values[i]);
  }
  ourFinishedThreadTRNs.clear();
  ourOldestFinishedThreads = nullptr;
  ourVMStartThread = nullptr;
  ourUnknownAllocatorThread = nullptr;
  ourThreadUnknown = nullptr;
}

void ThreadInfo::retrieveThreadNameJava(JNIEnv* env, jobject thread, XStringImpl<char>* threadName,
                                        XStringImpl<char>* group, bool* isDaemon) {
  jvmtiThreadInfo info;
  std::memset(&info, 0, sizeof(info));
  if (ourJVMTI == nullptr || ourJVMTI->GetThreadInfo(thread, &info) != JVMTI_ERROR_NONE) {
    *threadName = XStringImpl<char>();
    *group = XStringImpl<char>();
    *isDaemon = false;
    return;
  }
  jvmtiThreadGroupInfo groupInfo;
  std::memset(&groupInfo, 0, sizeof(groupInfo));
  if (info.thread_group != nullptr) ourJVMTI->GetThreadGroupInfo(info.thread_group, &groupInfo);
  if (env != nullptr) {
    if (info.thread_group != nullptr) env->DeleteLocalRef(info.thread_group);
    if (info.context_class_loader != nullptr) env->DeleteLocalRef(info.context_class_loader);
  }
  *threadName = info.name != nullptr ? XStringImpl<char>(info.name) : XStringImpl<char>();
  *group = groupInfo.name != nullptr ? XStringImpl<char>(groupInfo.name) : XStringImpl<char>();
  *isDaemon = info.is_daemon != JNI_FALSE;
  if (env != nullptr && groupInfo.parent != nullptr) env->DeleteLocalRef(groupInfo.parent);
  if (info.name != nullptr) ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(info.name));
  if (groupInfo.name != nullptr) ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(groupInfo.name));
}

void ThreadInfo::ensureThreadHasName(JNIEnv* env, jobject thread, bool force) {
  if (!force && nameKnown) return;
  if (env == nullptr) Logger::error("assertion failed: value is NULL", "ThreadInfo", __LINE__);
  // Whoever holds the claim is reading the same name now; a thread suspended
  // while holding it must not stall a snapshot, so nobody waits for it.
  NameClaim claim(this);
  if (!claim.held) return;
  nameKnown = true;
  XStringImpl<char> current;
  XStringImpl<char> group;
  retrieveThreadNameJava(env, thread, &current, &group, &daemon);
  // An ending thread has left its group already: it keeps the one it had.
  if (group.length > 0) groupName = group;
  if (current.length != name.length || std::memcmp(current.text, name.text, name.length) != 0) {
    setThreadName(current);
  }
}
