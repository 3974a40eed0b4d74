// Monitor profiling: the callbacks in the waiting thread, playing, merging
// and clearing under ourLock.
#include "cpu/Monitors.h"

#include "cpu/EventRecords.h"
#include "cpu/MonitorOwners.h"
#include "cpu/NodeTree.h"
#include "cpu/ThreadInfo.h"
#include "cpu/ThreadRetirement.h"
#include "cpu/VirtualThreads.h"
#include "db/DB.h"
#include "db/PlayerEventAdding.h"
#include "db/StringPool.h"
#include "foundation/Clocks.h"
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/Logger.h"
#include "foundation/UptimeProvider.h"
#include "foundation/XLock.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"

namespace {

const char* const SOURCE = "Monitors";
const long STATUS_MONITORS = 0x80;

void check(jvmtiError error, int line) { check_JVMTI_error_impl(error, SOURCE, line); }

// A callback checks the phase as it begins, but the VM can end while it
// waits for a lookup (threads blocked at the exit do): a lookup that fails
// on the phase then drops the event, like one that came after the end.
const int VM_ENDED = -1;

// The waiting thread's ThreadInfo when the callbacks should record; null otherwise.
ThreadInfo* recordingThread(JNIEnv* jni) {
  if ((ourStatus & STATUS_MONITORS) == 0 || Monitors::ourEmptyCallback || ourVmDeathCalled.load()) return nullptr;
  if (ourJVMTI == nullptr) return nullptr;
  jvmtiPhase phase = JVMTI_PHASE_DEAD;
  if (ourJVMTI->GetPhase(&phase) != JVMTI_ERROR_NONE || phase != JVMTI_PHASE_LIVE) return nullptr;
  return getRecordingThreadInfo(jni);
}

// Whether the waiting thread is a virtual one, which no owner names.
bool virtualWaiter(JNIEnv* jni) {
  if (!VirtualThreads::supported()) return false;
  ThreadInfo* info = getThreadInfoJvmti(jni, nullptr);
  return info != nullptr && info->isVirtual;
}

// Whether the callbacks record owners of blocks.
bool readsOwners() {
  return (ourStatus & STATUS_MONITORS) != 0 && !Monitors::ourEmptyCallback &&
         !Monitors::ourDisableMonitorProfilingBranch;
}

TableWrapper& tableOf(bool contended) {
  return contended ? Monitors::ourThreadBlockTable : Monitors::ourThreadWaitTable;
}

jvmtiIterationControl JNICALL clearTag(jlong, jlong, jlong* tag, void*) {
  *tag = 0;
  return JVMTI_ITERATION_CONTINUE;
}

MonitorRecord* monitorRow(int index) { return ourDB->monitorTable->getRecord(index, true); }

}  // namespace

long Monitors::ourMonitorRecordingStartNs = 0;
long Monitors::ourMonitorRecordingStopNs = 0;
bool Monitors::ourEmptyCallback = false;
bool Monitors::ourDisableMonitorProfilingBranch = false;
bool Monitors::ourEnableMonitorEventProbe = false;
bool Monitors::ourNoStack = false;
XMap<MonitorKey, int>* Monitors::ourMonitorKey2DBIndex = new XMap<MonitorKey, int>(1024);
XMap<int, OwnerTRNAndTime>* Monitors::ourPendingBegins = new XMap<int, OwnerTRNAndTime>(1024);
TableWrapper Monitors::ourThreadBlockTable("Thread block\n4\nuptime_ns\n1\nuptime_ns.end\n1\nthread\n0\nframe\n0\n");
TableWrapper Monitors::ourThreadWaitTable("Thread wait\n4\nuptime_ns\n1\nuptime_ns.end\n1\nthread\n0\nframe\n0\n");

void JNICALL monitorWait(jvmtiEnv*, JNIEnv* jni, jthread, jobject object, jlong) {
  guardCallback(SOURCE, __LINE__, [&] {
    Monitors::monitorEnterImpl(jni, object, false);
    // Last: the JVM lets go of the lock when this returns.
    if (readsOwners() && !virtualWaiter(jni)) MonitorOwners::onWaitBegin(jni, object);
  });
}
void JNICALL monitorWaited(jvmtiEnv*, JNIEnv* jni, jthread, jobject object, jboolean) {
  guardCallback(SOURCE, __LINE__, [&] {
    if (readsOwners() && !virtualWaiter(jni)) MonitorOwners::onWaitEnd(jni);
    Monitors::monitorEnteredImpl(jni, object, false);
  });
}
void JNICALL monitorContendedEnter(jvmtiEnv*, JNIEnv* jni, jthread, jobject object) {
  guardCallback(SOURCE, __LINE__, [&] { Monitors::monitorEnterImpl(jni, object, true); });
}
void JNICALL monitorContendedEntered(jvmtiEnv*, JNIEnv* jni, jthread, jobject object) {
  guardCallback(SOURCE, __LINE__, [&] { Monitors::monitorEnteredImpl(jni, object, true); });
}

int TableWrapper::getTableIndex() {
  if (myTableId != -2) return myTableId;
  LockHolder lock(&ourLock, "Monitors:table");
  if (myTableId != -2) return myTableId;
  if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
  int id = ourDB->createEventTableByDescription(myDescription);
  myTableId = id;
  int end = myDescription.indexOf("\n");
  XStringImpl<char> firstLine = end < 0 ? myDescription : myDescription.substring(0, end);
  XStringImpl<char> message("table created in native code: \"");
  message.append(firstLine);
  message.append(XStringImpl<char>("\" -> "));
  message.appendLong(id);
  Logger::message(message);
  return id;
}

void Monitors::monitorEnterImpl(JNIEnv* jni, jobject monitor, bool contended) {
  // The JVM reports the wait as it begins: the owner lookup below can queue
  // behind every other thread's, and its time is part of the wait.
  long time = getTimeNs();
  // Who holds the lock, read before anything else: a lock held for
  // microseconds has often changed hands by the end of this callback.
  int seenOwner = contended && readsOwners() ? MonitorOwners::currentOwner(jni, monitor, time) : 0;
  ThreadInfo* info = recordingThread(jni);
  if (info == nullptr) return;
  if (ourEnableMonitorEventProbe) {
    int id = tableOf(contended).getTableIndex();
    info->openMonitorRow = id >= 0 ? PlayerEventAdding::createTableRow(jni, id) : 0;
  }
  if (ourDisableMonitorProfilingBranch) return;
  // A thread waits on a monitor it owns. A blocked thread cannot own the
  // monitor: the JVM's lookup answers when the structures named it, where
  // the JVM may be asked.
  int owner = info->isVirtual ? ThreadInfo::OWNER_SELF : info->trn;
  if (contended) {
    if (seenOwner != 0 && seenOwner != owner) {
      owner = seenOwner;
    } else {
      owner = MonitorOwners::jvmMayBeAsked() ? getMonitorOwnerTRN(jni, monitor) : 0;
    }
  }
  if (owner == VM_ENDED) return;
  // An owner that left before the lookup, or that we never met, still blocked this thread.
  ThreadInfo* unknown = ourThreadUnknown;
  if (owner == 0 && unknown != nullptr) owner = unknown->trn;
  int classId = getMonitorClassNameStrID(jni, monitor);
  if (classId == VM_ENDED) return;
  XNodeTree* tree = info->recordingTree(jni);
  if (tree == nullptr) return;
  int node = ourNoStack ? 1 : tree->fillCurrentNodeJvmti_notForTracing_withOwnLine(jni);
  int record[6] = {EVENT_MONITOR_ENTER_BEGIN, classId, node, 0, 0, owner};
  putLong(record + 3, time);
  info->appendEvent(record, 6, nullptr);
}

void Monitors::monitorEnteredImpl(JNIEnv* jni, jobject monitor, bool contended) {
  // The wait ended when the JVM reported it, not after the stack walk below.
  long time = getTimeNs();
  ThreadInfo* info = recordingThread(jni);
  if (info == nullptr) return;
  if (ourEnableMonitorEventProbe && info->openMonitorRow > 0) {
    int row = info->openMonitorRow;
    info->openMonitorRow = 0;
    int id = tableOf(contended).getTableIndex();
    if (id >= 0) {
      int record[7] = {EVENT_CLOSE_ROW, id, row, 0, 0, 0, 0};
      putLong(record + 3, ourUptimeProvider.getUptimeNs());
      putText(record + 5, nullptr);
      info->appendEvent(record, 7, nullptr);
    }
  }
  if (ourDisableMonitorProfilingBranch) return;
  int classId = getMonitorClassNameStrID(jni, monitor);
  if (classId == VM_ENDED) return;
  XNodeTree* tree = info->recordingTree(jni);
  if (tree == nullptr) return;
  int node = tree->fillCurrentNodeJvmti_notForTracing_withOwnLine(jni);
  int record[5] = {EVENT_MONITOR_ENTER_END, classId, node, 0, 0};
  putLong(record + 3, time);
  info->appendEvent(record, 5, nullptr);
}

int getMonitorClassNameStrID(JNIEnv* jni, jobject monitor) {
  jvmtiEnv* tags = ourJVMTI_MonitorProfiling;
  if (tags == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  jlong tag = 0;
  jvmtiError error = tags->GetTag(monitor, &tag);
  if (error == JVMTI_ERROR_WRONG_PHASE) return VM_ENDED;
  check(error, __LINE__);
  if (tag != 0) return static_cast<int>(tag);
  jclass klass = jni->GetObjectClass(monitor);
  if (klass == nullptr) return 0;
  jlong classTag = 0;
  error = tags->GetTag(klass, &classTag);
  if (error == JVMTI_ERROR_NONE && classTag == 0) {
    LockHolder lock(&ourLock, "Monitors:classname");
    XStringImpl<char> name = getClassNameJvmti(klass, "<unknown>");
    classTag = StringPool::getStrIDImpl(name.text, true);
    error = tags->SetTag(klass, classTag);
  }
  jni->DeleteLocalRef(klass);
  if (error == JVMTI_ERROR_NONE) error = tags->SetTag(monitor, classTag);
  if (error == JVMTI_ERROR_WRONG_PHASE) return VM_ENDED;
  check(error, __LINE__);
  return static_cast<int>(classTag);
}

int getTRN(JNIEnv*, jthread thread) {
  if (thread == nullptr || ourJVMTI == nullptr) return 0;
  // Read directly: the lookup with naming would write another thread's ThreadInfo.
  void* data = nullptr;
  if (ourJVMTI->GetThreadLocalStorage(thread, &data) != JVMTI_ERROR_NONE || data == nullptr) return 0;
  return static_cast<ThreadInfo*>(data)->trn;
}

int getMonitorOwnerTRN(JNIEnv* jni, jobject monitor) {
  jvmtiMonitorUsage usage;
  // A lock that hundreds of threads wait for hands out a reference for each.
  LocalRefFrame frame(jni);
  jvmtiError error = ourJVMTI->GetObjectMonitorUsage(monitor, &usage);
  if (error == JVMTI_ERROR_WRONG_PHASE) return VM_ENDED;
  check(error, __LINE__);
  frame.hold(&usage.owner, 1);
  frame.hold(usage.waiters, usage.waiter_count);
  frame.hold(usage.notify_waiters, usage.notify_waiter_count);
  int trn = getTRN(jni, usage.owner);
  if (usage.waiters != nullptr) deallocate(usage.waiters);
  if (usage.notify_waiters != nullptr) deallocate(usage.notify_waiters);
  return trn;
}

int Monitors::getRecordIndex(const LockHolder&, ThreadInfo* thread, int classNameId, int node, int ownerTrn) {
  if ((ourStatus & STATUS_MONITORS) == 0) return 0;
  int frame = ourNoStack ? 1 : thread->getFrameFromNode(node);
  if (frame == 0) return 0;
  int waiting = thread->rowTrn();
  MonitorKey key(waiting, ownerTrn, classNameId, frame);
  int index = ourMonitorKey2DBIndex->get(key, 0);
  if (index != 0) return index;
  if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
  index = ourDB->monitorTable->pool.nextIndex();
  ourMonitorKey2DBIndex->put(key, index);
  MonitorRecord* row = monitorRow(index);
  row->trn = waiting;
  row->frame = frame;
  row->ownerTrn = ownerTrn;
  row->className = classNameId;
  row->stamp = ourDB->currentStamp;
  return index;
}

void ThreadInfo::playMonitorEnterBegin(const LockHolder& lock, int classNameId, int node, long time, int ownerTrn) {
  // Thread GC keeps every owner the buffers name, but a callback may have
  // met its owner just before the owner ended, and appended the block after
  // the owner's row went: the owner's data is in the pseudo thread by then.
  if (ownerTrn > 0 && ourOldestFinishedThreads != nullptr && !threadRowExists(ownerTrn)) {
    ownerTrn = ourOldestFinishedThreads->trn;
  }
  if (isVirtual) {
    // Its row is where the block ends (it may go on on another carrier).
    if ((ourStatus & STATUS_MONITORS) == 0 || (!Monitors::ourNoStack && getFrameFromNode(node) == 0)) return;
    pendingBlockOwner = ownerTrn;
    pendingBlockSince = time;
    return;
  }
  if (Monitors::getRecordIndex(lock, this, classNameId, node, ownerTrn) != 0) {
    Monitors::ourPendingBegins->put(trn, OwnerTRNAndTime(ownerTrn, time));
  }
}

void ThreadInfo::playMonitorEnterEnd(const LockHolder& lock, int classNameId, int node, long time) {
  OwnerTRNAndTime pending;
  if (isVirtual) {
    pending = OwnerTRNAndTime(pendingBlockOwner == OWNER_SELF ? rowTrn() : pendingBlockOwner, pendingBlockSince);
    pendingBlockOwner = 0;
    pendingBlockSince = 0;
  } else {
    pending = Monitors::ourPendingBegins->get(trn, OwnerTRNAndTime());
  }
  if (pending.time == 0) return;
  if (!isVirtual) Monitors::ourPendingBegins->put(trn, OwnerTRNAndTime());
  int index = Monitors::getRecordIndex(lock, this, classNameId, node, pending.ownerTRN);
  if (index == 0) return;
  MonitorRecord* row = monitorRow(index);
  row->waitCount += 1;
  long waited = time - pending.time;
  row->waitTimeNs += waited > 0 ? waited : 0;
  row->stamp = ourDB->currentStamp;
}

void Monitors::mergeMonitorUsage(const LockHolder&, XSet<int>* trns) {
  if (trns == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
  if (ourOldestFinishedThreads == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  XMap<MonitorKey, int>* map = ourMonitorKey2DBIndex;
  XVector<MonitorKey, 10> keys;
  collectKeysOfThreads(map, trns, &keys);
  int target = ourOldestFinishedThreads->trn;
  int stamp = ourDB->currentStamp;
  for (int i = 0; i < keys.length; i++) {
    int sourceIndex = map->remove(keys[i]);
    MonitorRecord source = *monitorRow(sourceIndex);
    // A wait is owned by its own thread, and stays a wait once merged; a
    // block keeps the thread that held the lock.
    int owner = source.ownerTrn == source.trn ? target : source.ownerTrn;
    MonitorKey merged(target, owner, source.className, source.frame);
    int targetIndex = map->get(merged, 0);
    if (targetIndex == 0) {
      targetIndex = ourDB->monitorTable->pool.nextIndex();
      map->put(merged, targetIndex);
      MonitorRecord* fresh = monitorRow(targetIndex);
      fresh->trn = target;
      fresh->frame = source.frame;
      fresh->ownerTrn = owner;
      fresh->className = source.className;
    }
    MonitorRecord* row = monitorRow(targetIndex);
    row->waitTimeNs += source.waitTimeNs;
    row->waitCount += source.waitCount;
    row->stamp = stamp;
    MonitorRecord* old = monitorRow(sourceIndex);
    *old = MonitorRecord();
    old->stamp = -stamp;
    ourDB->monitorTable->pool.releaseIndex(sourceIndex);
  }
  // A begin left pending by a thread that ended (monitor profiling stopped
  // before its end) never gets its end.
  for (int i = 0; i < trns->capacity; i++) {
    if (trns->states[i] == xhash::FULL) ourPendingBegins->remove(trns->values[i]);
  }
}

void Monitors::addOwnersToCome(const LockHolder&, XSet<int>* trns) {
  XMap<int, OwnerTRNAndTime>* pending = ourPendingBegins;
  for (int i = 0; i < pending->capacity; i++) {
    if (pending->states[i] != xhash::FULL) continue;
    const OwnerTRNAndTime& begin = pending->values[i];
    if (begin.time != 0 && begin.ownerTRN != 0) trns->add(begin.ownerTRN);
  }
  // Below the write position the records are whole; only players, under
  // ourLock, move the play position or rewind.
  for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
    if (ourAllThreadInfos.states[i] != xhash::FULL) continue;
    ThreadInfo* info = ourAllThreadInfos.values[i];
    if (info->pendingBlockSince != 0 && info->pendingBlockOwner > 0) trns->add(info->pendingBlockOwner);
    // The buffer is read after the write position: it may have grown.
    int end = __atomic_load_n(&info->writePosition, __ATOMIC_ACQUIRE);
    const int* buffer = __atomic_load_n(&info->eventBuffer, __ATOMIC_ACQUIRE);
    if (buffer == nullptr) continue;
    for (int p = info->playPosition; p < end;) {
      int length = eventRecordLength(buffer[p]);
      if (length == 0 || p + length > end) break;
      if (buffer[p] == EVENT_MONITOR_ENTER_BEGIN && buffer[p + 5] > 0) trns->add(buffer[p + 5]);
      p += length;
    }
  }
}

void Monitors::clearMonitorData(const LockHolder&) {
  if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
  ourMonitorKey2DBIndex->clearMap();
  ourPendingBegins->clearMap();
  for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
    if (ourAllThreadInfos.states[i] != xhash::FULL) continue;
    ourAllThreadInfos.values[i]->pendingBlockOwner = 0;
    ourAllThreadInfos.values[i]->pendingBlockSince = 0;
  }
  if (ourJVMTI_MonitorProfiling != nullptr) {
    check(ourJVMTI_MonitorProfiling->IterateOverHeap(JVMTI_HEAP_OBJECT_TAGGED, clearTag, nullptr), __LINE__);
  }
  ourDB->monitorTable->clearTable();
  ourDB->tableGenerationTable->setRecordModificationStamp(TABLE_MONITOR, ourDB->currentStamp);
}

void Monitors::reset() {
  ourMonitorKey2DBIndex->clearMap();
  ourPendingBegins->clearMap();
  ourThreadBlockTable.forget();
  ourThreadWaitTable.forget();
  ourMonitorRecordingStartNs = 0;
  ourMonitorRecordingStopNs = 0;
  ourNoStack = false;
  ourEmptyCallback = false;
  ourDisableMonitorProfilingBranch = false;
  ourEnableMonitorEventProbe = false;
}
