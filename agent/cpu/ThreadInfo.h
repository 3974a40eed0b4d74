// The profiling state of one Java thread, or of one of the four pseudo
// threads that stand for data without a known thread: identity numbers,
// name and flags, tracing and sampling state, and the event buffer that
// the thread fills without a lock and the database plays under ourLock.
// The caller-line slot must stay the first field: the Java side writes to
// the object's address.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>

#include "cpu/ExceptionMemo.h"
#include "cpu/TracedFrames.h"
#include "foundation/IndexPool.h"
#include "foundation/LockHolder.h"
#include "foundation/XMap.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

class DB;
class XNodeTree;
struct CpuProfilingRecord;

class ThreadInfo {
 public:
  static constexpr int EVENT_BUFFER_INTS = 10240;

  int callerLine;
  int tracingGeneration;
  bool traced;
  int openMonitorRow;
  XNodeTree* nodeTree;
  XMap<int, int>* nodeToFrame;
  int* eventBuffer;
  int writePosition;
  int playPosition;
  long nativeThreadId;
  jobject threadRef;
  int threadRecordIndex;
  int tfiIndex;
  int trn;
  int lastSampledFrame;
  int frozenFrame;
  long frozenCpuTime;
  long frozenSinceUptime;
  long createdObjectCount;
  long createdObjectSize;
  bool agentName;
  bool excluded;
  bool agentThread;
  bool nameKnown;
  bool daemon;
  XStringImpl<char> groupName;
  XStringImpl<char> name;
  bool namePending;
  int appliedNameId;
  int pendingExceptionClass;
  int pendingExceptionNode;
  // The pending throw's exception id, and whether it is recorded already as
  // caught outside Java code (a native caller or the JVM gets it first).
  int pendingExceptionId;
  bool pendingExceptionRecorded;
  // The method whose exit by exception (Tracing.cpp) caught last; its
  // rethrow is not the program's. Null when another catch or throw came.
  jmethodID exceptionExitMethod;
  XVector<long, 10> entryTimes;
  int tracingFrame;
  // Playback: the id and row of the last exception record played; a reset
  // of the tracing state forgets them.
  int lastExceptionId;
  int lastExceptionRecord;
  // The thread's exception objects that may be thrown again, and their rows.
  ExceptionMemo exceptionMemo;
  // Playback: the frame that the first exit by exception since the last
  // entry or normal exit closed, the throw frame of an exception record
  // that names the tracing frame; -1 none.
  int exceptionExitFrame;
  // The tracing natives' view of the open traced frames (Tracing.cpp).
  TracedFrames tracedFrames;
  // Where the thread's next sample counts from: its CPU time (ns) and
  // getTimeNs. A wall time of 0 is no starting point: that sample only sets
  // one. A thread that starts under the agent counts from its start, every
  // live thread from each start or clearing of CPU data.
  long lastSampleCpuTime;
  long lastSampleWallTime;
  // Set while a tracing native works on this thread's state without ourLock.
  volatile int tracingBusy;
  // Set while somebody reads or applies the name, group and daemon flag: the
  // thread's own lookup does so without ourLock, snapshots and thread end
  // under it.
  std::atomic<bool> nameBusy;
  // Set by the thread's end handling before it waits for ourLock.
  std::atomic<bool> ending;
  // Set once heap sampling saw a small object of the thread since the start
  // of exact recording: from then on the JVM samples its every object.
  std::atomic<bool> atSamplingPoint;
  // A virtual thread's (VirtualThreads.h): it has no row, TRN or TFI index
  // of its own; it records with the node tree of the platform thread that
  // carries it, whose row gets its data, and its buffer names that
  // carrier's TRN before the records that follow. The TRN last named
  // (appending) and last read (playing).
  bool isVirtual;
  int recordingCarrier;
  int playingCarrier;
  // Set on a platform thread whose tree a virtual thread recorded with: its
  // end plays the virtual threads' buffers while the tree is still there.
  bool carriesVirtualThreads;
  // A carrier of the JDK's scheduler, known at its start, and the method at
  // the bottom of its own stack, learnt from a sample that showed a virtual
  // thread mounted on it (0 until then).
  bool carrier;
  int carrierBaseMethod;
  // Ints of the event buffer; a virtual thread's starts small and grows
  // each time it fills, up to a platform thread's.
  int bufferCapacity;
  // A virtual thread's playback: the carrier in whose row its traced calls
  // go, the one where its outermost open call began; its block begun and
  // not yet ended (owner TRN, OWNER_SELF for a wait, and getTimeNs; 0 none).
  int tracingCarrier;
  int pendingBlockOwner;
  long pendingBlockSince;
  // An ended virtual thread's link in the list of those not retired yet.
  ThreadInfo* nextEnded;
  // A virtual thread's buffers that its own growth replaced without
  // ourLock, freed by the next player (a player may still have been
  // reading one); a slot is null when free.
  static constexpr int OUTGROWN_SLOTS = 4;
  int* outgrownBuffers[OUTGROWN_SLOTS];

  static XMap<int, ThreadInfo*> ourTRN2ThreadInfo;
  static int ourRunningNumber;
  static IndexPool ourIndexForTFIPool;
  static long ourCreatedObjectCountInDeadThreads;
  static long ourCreatedObjectSizeInDeadThreads;
  // Advanced by reset: ThreadInfo pointers kept from before are stale.
  static int ourGeneration;
  // A virtual thread's wait names itself: at play time, the row it ends in.
  static constexpr int OWNER_SELF = -1;

  // Takes a TRN, a thread row and a TFI index; the database must exist.
  // Called under ourLock (or during agent load, before other threads).
  ThreadInfo(const XStringImpl<char>& name, const XStringImpl<char>& group, long nativeThreadId,
             long rowNativeThreadId, jobject threadRef, bool daemon);
  ~ThreadInfo();

  ThreadInfo(const ThreadInfo&) = delete;
  ThreadInfo& operator=(const ThreadInfo&) = delete;

  // A virtual thread's: no row, TRN or TFI index; no lock needed.
  static ThreadInfo* newVirtual();
  // Playback: the TRN and TFI index of the thread row the records go to: a
  // platform thread's own; for a virtual thread, that of the live carrier
  // last named (or given), else "<Oldest finished threads>".
  int rowTrn() const;
  int rowTfi(int carrierTrn) const;

  // Adds the thread to ourAllThreadInfos.
  void onThreadStart(const LockHolder& lock);
  // Sets the name, marks it pending for the row and recomputes the flags
  // that depend on it.
  void setThreadName(const XStringImpl<char>& newName);
  // Writes the current name (and group and daemon flag) into the thread row;
  // nothing while the thread is reading its name.
  void applyThreadNameToDB(DB* db);

  // A Java thread's name, group name and daemon flag through JVMTI; empty
  // texts and false when the JVM cannot tell.
  static void retrieveThreadNameJava(JNIEnv* env, jobject thread, XStringImpl<char>* name, XStringImpl<char>* group,
                                     bool* daemon);
  // Reads the name from Java when forced or not read yet; a changed name
  // becomes pending. Nothing while another caller is reading it.
  void ensureThreadHasName(JNIEnv* env, jobject thread, bool force);
  // At the thread's end, under ourLock, right before the object is deleted:
  // the row gets its end time and the thread leaves the live set.
  void onThreadEnd(const LockHolder& lock);

  // The event buffer (EventBuffer.cpp). Appends a record of `length` ints,
  // playing the buffer first when it lacks room; heldLock is the caller's
  // holder of ourLock, or null when the caller does not hold it.
  void appendEvent(const int* record, int length, const LockHolder* heldLock);
  // The node tree the calling thread records with: its own, or a virtual
  // thread's carrier's; null when a virtual thread's carrier is not known.
  XNodeTree* recordingTree(JNIEnv* jni);
  // Plays the records between the play and the write position, under ourLock.
  void playEvents(const LockHolder& lock);
  // The global frame of a node of the thread's call-node tree; 0 for node 0.
  int getFrameFromNode(int node);
  // Playback of the tracing records 1, 2 and 3 (Tracing.cpp), under ourLock.
  void playMethodEnter1(int node, long wallNs, long cpuNs, int generation);
  void playMethodEnter2(int method, long timeNs, int generation, int callerLine);
  void playMethodExit(int method, long timeNs, int generation);
  // Plays everything, then starts the buffer over.
  void playAndRewind(const LockHolder& lock);
  // The same for a producer whose record does not fit; a virtual thread's
  // buffer grows.
  void makeRoom(const LockHolder& lock);
  // A virtual thread's buffer grows while the thread appends, without
  // ourLock, when a slot for the old one is free; false for a platform
  // thread's or a full-size buffer.
  bool growWithoutLock();
  // Players of the exception and monitor records (Exceptions.cpp, Monitors.cpp).
  void playExceptionEvent(int throwNode, int catchNode, int classNameId, int exceptionId);
  void playMonitorEnterBegin(const LockHolder& lock, int classNameId, int node, long time, int ownerTrn);
  void playMonitorEnterEnd(const LockHolder& lock, int classNameId, int node, long time);

  // Call paths and time (ThreadFrames.cpp). The "cpu_profiling" row of this
  // thread and the frame, made on first use; the caller stamps it.
  CpuProfilingRecord* getCpuProfilingRecord(int frame);
  // The thread's CPU time in ns, on the clock the thread itself and the
  // signal-based sampler read; 0 when it cannot be read, and a JVMTI
  // failure throws.
  long getThreadCpuTimeNs();
  // The same, -1 when it cannot be read, with the JVMTI error; never throws.
  long readThreadCpuTimeNs(jvmtiError* error);
  // The node tree, made on first use. A pseudo thread's tree is shared and
  // runs every use under ourLock.
  XNodeTree* getNodeTree();
  // One of the four pseudo threads, whose buffer and tree several threads reach.
  bool isPseudoThread() const;

  // Back to the state at library load (TRN counter, maps, pools, pseudo
  // threads forgotten, not deleted), for a new database (tests, the attach
  // after a failed one).
  static void reset();
  // The same for a database replaced in a running JVM: the global
  // references to the threads go too. The objects stay allocated, as a
  // thread of the JVMTI environment that knew them may still be about to
  // use its own.
  static void forgetAll(JNIEnv* jni);

 private:
  // Every field at its initial value, nothing registered.
  ThreadInfo(long nativeThreadId, jobject threadRef);
};

// Every ThreadInfo between onThreadStart and its thread's end, and three of
// the pseudo threads.
extern XSet<ThreadInfo*> ourAllThreadInfos;
// TRNs of ended threads whose data is not yet merged.
extern XVector<int, 10> ourFinishedThreadTRNs;

// The pseudo threads made with the database.
extern ThreadInfo* ourOldestFinishedThreads;
extern ThreadInfo* ourVMStartThread;
extern ThreadInfo* ourUnknownAllocatorThread;
extern ThreadInfo* ourThreadUnknown;

// One recorded allocation into row `threadFrameIndex` of "alloc_info".
void playAllocationEvent(const LockHolder& lock, long size, int threadFrameIndex);
