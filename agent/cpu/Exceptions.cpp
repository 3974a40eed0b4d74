// Exception telemetry: callbacks in the throwing thread, playing, merging
// and clearing under ourLock.
#include "cpu/Exceptions.h"

#include <jvmti.h>

#include "classfile/TracingCallSequences.h"
#include "cpu/CpuProfilingState.h"
#include "cpu/EventRecords.h"
#include "cpu/NodeTree.h"
#include "cpu/ThreadInfo.h"
#include "cpu/ThreadRetirement.h"
#include "cpu/Tracing.h"
#include "db/DB.h"
#include "db/StringPool.h"
#include "db/XMethod.h"
#include "foundation/Logger.h"
#include "foundation/XLock.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"

namespace {

const char* const SOURCE = "Exceptions";

// Taken only by an object's first sight, between reading its tag and setting it.
XLock ourExceptionIdLock("ExceptionIdLock");

bool recordingPossible() {
  if (ourVmDeathCalled.load() || ourJVMTI == nullptr) return false;
  jvmtiPhase phase = JVMTI_PHASE_DEAD;
  if (ourJVMTI->GetPhase(&phase) != JVMTI_ERROR_NONE) return false;
  return phase == JVMTI_PHASE_LIVE;
}

int currentNode(ThreadInfo* info, JNIEnv* jni) {
  return info->recordingTree(jni)->fillCurrentNodeJvmti_notForTracing_withOwnLine(jni);
}

void appendException(ThreadInfo* info, int throwNode, int catchNode, int classId, int exceptionId) {
  int record[5] = {EVENT_EXCEPTION, throwNode, catchNode, classId, exceptionId};
  info->appendEvent(record, 5, nullptr);
}

// Holds the thrown object, so that the thread's playback knows it when it
// comes again; first lets go of the collected ones when a pass is due. The
// pending throw's object is kept: its record is still to come.
void holdThrownObject(ThreadInfo* info, JNIEnv* jni, int exceptionId, jobject exception) {
  if (exceptionId == 0) return;
  ExceptionMemo& memo = info->exceptionMemo;
  if (memo.passDue(jni)) {
    int pending = info->pendingExceptionClass != -1 ? info->pendingExceptionId : 0;
    memo.letGoOfCollected(jni, pending, [info](int id) {
      int record[2] = {EVENT_EXCEPTION_COLLECTED, id};
      info->appendEvent(record, 2, nullptr);
    });
  }
  memo.hold(jni, exceptionId, exception);
}

// The pending throw as one that no Java code caught; it stays pending, so
// that a Java catch that still comes moves its count there.
void recordCaughtOutsideJava(ThreadInfo* info) {
  appendException(info, info->pendingExceptionNode, 0, info->pendingExceptionClass, info->pendingExceptionId);
  info->pendingExceptionRecorded = true;
}

// The pending throw ends without a Java catch: it left the thread, or
// native code or the JVM kept it.
void settlePendingThrow(ThreadInfo* info) {
  if (info->pendingExceptionClass == -1) return;
  if (!info->pendingExceptionRecorded) recordCaughtOutsideJava(info);
  info->pendingExceptionClass = -1;
}

jvmtiIterationControl JNICALL clearTag(jlong, jlong, jlong* tag, void*) {
  *tag = 0;
  return JVMTI_ITERATION_CONTINUE;
}

ExceptionRecord* exceptionRow(int index) {
  if (index < 0) Logger::error("assertion failed", SOURCE, __LINE__);
  return ourDB->exceptionTable->getRecord(index, true);
}

// Kept as a deleted record, its index back in the pool.
void deleteExceptionRow(int index, int stamp) {
  ExceptionRecord* row = exceptionRow(index);
  Exceptions::ourExceptionKey2DBIndex->remove(ExceptionKey(row->trn, row->throwFrame, row->catchFrame, row->className));
  *row = ExceptionRecord();
  row->stamp = -stamp;
  ourDB->exceptionTable->pool.releaseIndex(index);
}

}  // namespace

int offsetInExitByException(ThreadInfo* info, JNIEnv* jni, CodeLocation place) {
  if (place.method == nullptr || (ourCapabilities & CAPABILITY_TRACING) == 0) return -1;
  jlocation start = 0;
  jlocation end = 0;
  if (ourJVMTI->GetMethodLocation(place.method, &start, &end) != JVMTI_ERROR_NONE) return -1;
  jlocation offset = place.location - (end + 1 - EXCEPTION_EXIT_CODE_LENGTH);
  if (offset < -EXCEPTION_EXIT_CODE_LENGTH || offset >= EXCEPTION_EXIT_CODE_LENGTH) return -1;
  XNodeTree* tree = info->recordingTree(jni);
  if (tree == nullptr) return -1;
  int method = tree->getMethodById(jni, place.method);
  if ((readMethodFlagsNoLock(method) & METHOD_FLAG_INSTRUMENTED) == 0) return -1;
  // A constructor's exit for the code before its super or this call lies
  // right before the other.
  if (offset < 0) {
    if (!tracedFrameMayEndUnrecorded(method)) return -1;
    offset += EXCEPTION_EXIT_CODE_LENGTH;
  }
  return static_cast<int>(offset);
}

XMap<ExceptionKey, int>* Exceptions::ourExceptionKey2DBIndex = new XMap<ExceptionKey, int>(1024);
int Exceptions::ourExceptionIdCounter = 0;

void Exceptions::handleException(const NoLock&, JNIEnv* jni, ThreadInfo* info, jobject exception,
                                 CodeLocation thrown, CodeLocation catcher) {
  // A virtual thread records with its carrier's tree.
  if (!recordingPossible() || info->excluded || info->recordingTree(jni) == nullptr) return;
  // Thrown on by the exit by exception that caught it (or by its hook call
  // when no stack was left): the pending throw goes on, and is recorded here
  // only when nothing in the thread catches it.
  bool rethrown = false;
  if (thrown.method != nullptr && thrown.method == info->exceptionExitMethod) {
    int offset = offsetInExitByException(info, jni, thrown);
    rethrown = (offset >= EXCEPTION_EXIT_HOOK_START && offset < EXCEPTION_EXIT_HOOK_END) ||
               offset == EXCEPTION_EXIT_RETHROW || offset == EXCEPTION_EXIT_GUARD_RETHROW;
  }
  info->exceptionExitMethod = nullptr;
  if (rethrown) {
    if (catcher.method == nullptr) settlePendingThrow(info);
    return;
  }
  bool caught = catcher.method != nullptr;
  int exceptionId = getExceptionID(exception);
  if (info->pendingExceptionClass != -1 && info->pendingExceptionId == exceptionId) {
    // The same object again before any catch in Java code: a native caller
    // or the JVM threw it on. It stays at its first throw site.
    if (!caught) {
      settlePendingThrow(info);
    } else if (!info->pendingExceptionRecorded && info->recordingTree(jni)->nativeFrameBefore(jni, catcher.method, false)) {
      recordCaughtOutsideJava(info);
    }
    return;
  }
  // Another throw while one is pending: native code or the JVM caught the
  // pending one (a reflective call wraps it, a static initializer's failure
  // becomes another error) and no Java catch will come for it.
  settlePendingThrow(info);
  holdThrownObject(info, jni, exceptionId, exception);
  bool tracedFrame = info->traced && (ourCapabilities & CAPABILITY_ATTACH_MODE) == 0;
  int throwNode = tracedFrame ? -1 : currentNode(info, jni);
  int classId = getExceptionClassNameStrID(jni, exception);
  if (!caught) {
    appendException(info, throwNode, 0, classId, exceptionId);
    return;
  }
  info->pendingExceptionNode = throwNode;
  info->pendingExceptionClass = classId;
  info->pendingExceptionId = exceptionId;
  info->pendingExceptionRecorded = false;
  // A native caller between the throw and its Java catcher gets it first,
  // and may keep it: recorded now with no catch site. Should the native
  // code pass it on, its Java catch moves the count there.
  if (info->recordingTree(jni)->nativeFrameBefore(jni, catcher.method, !tracedFrame)) recordCaughtOutsideJava(info);
}

void Exceptions::handleExceptionCatch(const NoLock&, JNIEnv* jni, ThreadInfo* info, jobject, CodeLocation caught) {
  if (!recordingPossible() || info->excluded || info->recordingTree(jni) == nullptr) return;
  int offset = offsetInExitByException(info, jni, caught);
  info->exceptionExitMethod = offset == 0 || offset == EXCEPTION_EXIT_GUARD ? caught.method : nullptr;
  if (info->exceptionExitMethod != nullptr || info->pendingExceptionClass == -1) return;
  int catchNode = currentNode(info, jni);
  // The pending throw's object is the one caught: its id, taken at the
  // throw, saves a second look at its tag.
  appendException(info, info->pendingExceptionNode, catchNode, info->pendingExceptionClass, info->pendingExceptionId);
  info->pendingExceptionClass = -1;
}

void Exceptions::settleAtThreadEnd(ThreadInfo* info) {
  if (ourVmDeathCalled.load()) return;
  settlePendingThrow(info);
  // In the ending thread.
  JNIEnv* jni = nullptr;
  if (ourVM != nullptr && ourVM->GetEnv(reinterpret_cast<void**>(&jni), JNI_VERSION_1_4) == JNI_OK && jni != nullptr) {
    info->exceptionMemo.releaseHeld(jni);
  }
}

int getExceptionClassNameStrID(JNIEnv* jni, jobject exception) {
  if (exception == nullptr) return 0;
  jvmtiEnv* tags = ourJVMTI_Exceptions_class2classNameStrID;
  jclass klass = jni->GetObjectClass(exception);
  if (klass == nullptr) return 0;
  jlong tag = 0;
  if (tags == nullptr || tags->GetTag(klass, &tag) != JVMTI_ERROR_NONE) tag = 0;
  int id = static_cast<int>(tag);
  if (id == 0 && tags != nullptr) {
    LockHolder lock(&ourLock, "Exceptions:classname");
    // A failure to read the name counts as no name.
    XStringImpl<char> name = getClassNameJvmti(klass, "");
    if (name.length > 0) {
      id = StringPool::getStrIDImpl(name.text, true);
      tags->SetTag(klass, id);
    }
  }
  jni->DeleteLocalRef(klass);
  return id;
}

int getExceptionID(jobject exception) {
  if (exception == nullptr) return 0;
  jvmtiEnv* tags = ourJVMTI_Exceptions_class2classNameStrID;
  jlong tag = 0;
  if (tags == nullptr || tags->GetTag(exception, &tag) != JVMTI_ERROR_NONE) tag = 0;
  if (tag != 0) return static_cast<int>(tag);
  // Threads that meet the object first at the same moment: the first to
  // tag it gives its id to the others, so each thread knows it again.
  LockHolder naming(&ourExceptionIdLock, "Exceptions:id");
  if (tags != nullptr && tags->GetTag(exception, &tag) == JVMTI_ERROR_NONE && tag != 0) {
    return static_cast<int>(tag);
  }
  int id = __atomic_add_fetch(&Exceptions::ourExceptionIdCounter, 1, __ATOMIC_RELAXED);
  if (tags != nullptr) tags->SetTag(exception, id);
  return id;
}

void ThreadInfo::playExceptionEvent(int throwNode, int catchNode, int classId, int exceptionId) {
  if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
  // The tracing frame where the exception was thrown: the first frame its
  // exits by exception closed, if any did.
  int throwFrame = throwNode != -1 ? getFrameFromNode(throwNode)
                   : exceptionExitFrame != -1 ? exceptionExitFrame
                                              : tracingFrame;
  if (throwNode == -1) exceptionExitFrame = -1;
  if (throwFrame == -1) {
    XStringImpl<char> message("warning: p_e: 1: ");
    message.appendLong(throwNode);
    message.append(" ");
    message.appendLong(catchNode);
    message.append(" ");
    message.appendLong(classId);
    message.append(" ");
    message.appendLong(exceptionId);
    Logger::message(message);
    return;
  }
  int catchFrame = getFrameFromNode(catchNode);
  int stamp = ourDB->currentStamp;
  int previousIndex = exceptionId != 0 ? exceptionMemo.take(exceptionId) : -1;
  if (previousIndex != -1) {
    // The same object again: its count moves from its last row to this one.
    ExceptionRecord* previous = exceptionRow(previousIndex);
    previous->count -= 1;
    previous->stamp = stamp;
    throwFrame = previous->throwFrame;
  }
  if (classId == 0) classId = StringPool::getStrIDImpl("<unknown>", false);
  int thread = rowTrn();
  ExceptionKey key(thread, throwFrame, catchFrame, classId);
  int index = Exceptions::ourExceptionKey2DBIndex->get(key, 0);
  ExceptionRecord* row;
  if (index != 0) {
    row = exceptionRow(index);
  } else {
    index = ourDB->exceptionTable->pool.nextIndex();
    Exceptions::ourExceptionKey2DBIndex->put(key, index);
    row = exceptionRow(index);
    row->trn = thread;
    row->throwFrame = throwFrame;
    row->catchFrame = catchFrame;
    row->className = classId;
  }
  row->count += 1;
  row->stamp = stamp;
  // A row whose every exception moved on counts nothing: it goes. The
  // thread's memo names only rows its exceptions are counted in.
  if (previousIndex != -1 && previousIndex != index && exceptionRow(previousIndex)->count == 0) {
    deleteExceptionRow(previousIndex, stamp);
  }
  lastExceptionId = exceptionId;
  lastExceptionRecord = index;
  if (exceptionId != 0) exceptionMemo.remember(exceptionId, index);
}

void Exceptions::mergeExceptionUsage(const LockHolder&, XSet<int>* trns) {
  if (trns == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
  if (ourOldestFinishedThreads == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  XMap<ExceptionKey, int>* map = ourExceptionKey2DBIndex;
  XVector<ExceptionKey, 10> keys;
  collectKeysOfThreads(map, trns, &keys);
  int target = ourOldestFinishedThreads->trn;
  int stamp = ourDB->currentStamp;
  for (int i = 0; i < keys.length; i++) {
    ExceptionKey key = keys[i];
    int sourceIndex = map->get(key, 0);
    ExceptionRecord* source = exceptionRow(sourceIndex);
    ExceptionKey merged(target, source->throwFrame, source->catchFrame, source->className);
    int targetIndex = map->get(merged, 0);
    if (targetIndex == 0) {
      targetIndex = ourDB->exceptionTable->pool.nextIndex();
      map->put(merged, targetIndex);
      ExceptionRecord* fresh = exceptionRow(targetIndex);
      fresh->trn = target;
      fresh->throwFrame = source->throwFrame;
      fresh->catchFrame = source->catchFrame;
      fresh->className = source->className;
    }
    // Fetched after the pool may have grown the table's chunks.
    source = exceptionRow(sourceIndex);
    ExceptionRecord* row = exceptionRow(targetIndex);
    row->count += source->count;
    row->stamp = stamp;
    deleteExceptionRow(sourceIndex, stamp);
  }
}

void Exceptions::clearExceptions(const LockHolder& lock) {
  CpuTracingPseudoLockScope pseudoLock;
  for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
    if (ourAllThreadInfos.states[i] == xhash::FULL) ourAllThreadInfos.values[i]->playEvents(lock);
  }
  ourExceptionKey2DBIndex->clearMap();
  for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
    if (ourAllThreadInfos.states[i] == xhash::FULL) ourAllThreadInfos.values[i]->exceptionMemo.forgetRows();
  }
  if (ourJVMTI_Exceptions_class2classNameStrID != nullptr) {
    check_JVMTI_error_impl(
        ourJVMTI_Exceptions_class2classNameStrID->IterateOverHeap(JVMTI_HEAP_OBJECT_TAGGED, clearTag, nullptr), SOURCE,
        __LINE__);
  }
  if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
  ourDB->exceptionTable->clearTable();
  ourDB->tableGenerationTable->setRecordModificationStamp(TABLE_EXCEPTION, ourDB->currentStamp);
}

void Exceptions::reset() {
  ourExceptionKey2DBIndex->clearMap();
  ourExceptionIdCounter = 0;
}
