// The owner of a contended monitor, read from the VM's own structures
// without the stop of every thread that asking the JVM takes. A thread
// about to block names the inflated monitor in its own VM thread; the
// monitor's owner field holds the owning VM thread, or the address of a
// lock record on the owner's stack while the owner still holds the lock it
// took before the inflation. A lock that nobody holds any more was often
// let go by a thread that went to wait on it, which says so as it goes.
// Every answer is checked: the monitor must name the object back, the
// owner must be a live thread the agent knows, and no thread may have left
// meanwhile; otherwise the answer is 0 and the caller asks the JVM. A JVM
// whose structures lack the entries closes this way for good.
// From Java 24 on the owner field holds the owner's Java thread id, or says
// that the owner is anonymous: the lock is still held on the owner's stack
// (a lock record there) or in its lock stack. Such a JVM is never asked:
// its lookup stops every thread, and crashes while native threads attach
// and detach; an owner not read is unknown. An owner id may be a virtual
// thread's, and a lock in a carrier's frames the carried virtual thread's:
// such an owner is unknown (a virtual thread has no row of its own), never
// the carrier.
#pragma once

#include <jni.h>

#include "cpu/ThreadAddressMap.h"
#include "foundation/LockHolder.h"

class MonitorOwners {
 public:
  // As a thread starts or is found running, under ourLock: its VM thread
  // and stack. The first call decides whether the structures can be read.
  static void onThreadStart(const LockHolder& lock, JNIEnv* jni, jobject thread, int trn);
  static void onThreadEnd(const LockHolder& lock, int trn);
  // Every thread goes, with the database whose TRNs the map holds.
  static void forgetThreads(const LockHolder& lock);

  // The TRN of the thread that owns the monitor now or, when nobody does,
  // of the thread that let go of it by waiting since blockedSince (the
  // waiting thread's getTimeNs) less a little; 0 when the structures do
  // not tell. In the blocked thread; no lock, no allocation.
  static int currentOwner(JNIEnv* jni, jobject monitor, long blockedSince);
  // Whether an owner that currentOwner did not name may be asked of the JVM.
  static bool jvmMayBeAsked();

  // In a platform thread about to let go of the monitor's lock by waiting
  // on it, and in the thread as it is done waiting.
  static void onWaitBegin(JNIEnv* jni, jobject monitor);
  static void onWaitEnd(JNIEnv* jni);

  // Never freed: a callback may read it while the process exits.
  static ThreadAddressMap* ourThreads;

 private:
  static void decide(JNIEnv* jni);
};
