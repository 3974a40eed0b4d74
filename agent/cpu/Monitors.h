// Monitor profiling: the four JVMTI monitor callbacks run in the waiting
// thread and append a begin and an end record to its buffer, each timed as
// the JVM reports it; playing them adds the waiting time to the (thread,
// owner, class, frame) row of the "monitor" table. A block whose owner the
// agent cannot name is the owner "<unknown>"'s. Optionally every wait is
// also a row of the "Thread block" or "Thread wait" event table.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "foundation/LockHolder.h"
#include "foundation/XMap.h"
#include "foundation/XMapKeys.h"
#include "foundation/XSet.h"
#include "foundation/XString.h"

class ThreadInfo;

void JNICALL monitorWait(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jlong timeout);
void JNICALL monitorWaited(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jboolean timedOut);
void JNICALL monitorContendedEnter(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object);
void JNICALL monitorContendedEntered(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object);

// An event table made from its description on first use; the id survives
// clears.
class TableWrapper {
 public:
  explicit TableWrapper(const char* description) : myDescription(description), myTableId(-2) {}
  // The table id, or the parser's negative code.
  int getTableIndex();
  // The next use makes the table again, in a new database.
  void forget() { myTableId = -2; }

 private:
  XStringImpl<char> myDescription;
  int myTableId;
};

class Monitors {
 public:
  // getTimeNs of the current recording's start (0: never) and stop (0: running).
  static long ourMonitorRecordingStartNs;
  static long ourMonitorRecordingStopNs;

  // Switches of the monitor event handlers, read from internal options at
  // every monitor profiling start.
  static bool ourEmptyCallback;
  static bool ourDisableMonitorProfilingBranch;
  static bool ourEnableMonitorEventProbe;
  static bool ourNoStack;

  // Key -> row of the "monitor" table; waiting thread's TRN -> pending begin.
  static XMap<MonitorKey, int>* ourMonitorKey2DBIndex;
  static XMap<int, OwnerTRNAndTime>* ourPendingBegins;

  static TableWrapper ourThreadBlockTable;
  static TableWrapper ourThreadWaitTable;

  // Forgets the recorded monitor data and tells readers to drop their copy
  // (table-generation record 4). Under ourLock.
  static void clearMonitorData(const LockHolder& lock);
  // Moves the rows of the threads in the set to "<Oldest finished threads>".
  static void mergeMonitorUsage(const LockHolder& lock, XSet<int>* trns);
  // Adds the owners that rows not made yet will name: those of pending
  // blocks and of the blocks still in the threads' buffers.
  static void addOwnersToCome(const LockHolder& lock, XSet<int>* trns);
  // The row of (thread, owner, class, frame of node), made on first use; 0
  // when monitor profiling is off or the node has no frame.
  static int getRecordIndex(const LockHolder& lock, ThreadInfo* thread, int classNameId, int node, int ownerTrn);

  static void monitorEnterImpl(JNIEnv* jni, jobject monitor, bool contended);
  static void monitorEnteredImpl(JNIEnv* jni, jobject monitor, bool contended);

  // Back to the state at library load, for a new database (tests, the attach after a failed one).
  static void reset();
};

// The monitor's class name string id, cached as tags of the class and the
// monitor object; -1 when the VM ended under the lookup.
int getMonitorClassNameStrID(JNIEnv* jni, jobject monitor);
// The TRN of the thread's ThreadInfo; 0 when none.
int getTRN(JNIEnv* jni, jthread thread);
// The TRN of the monitor's owner; 0 when none, -1 when the VM ended under
// the lookup.
int getMonitorOwnerTRN(JNIEnv* jni, jobject monitor);
