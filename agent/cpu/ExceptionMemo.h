// The exception objects a thread has thrown, so that an object thrown
// again, however many others came in between (a rollback in its catch
// block, a dozen failing close() calls, a finally that tries things),
// moves its count instead of counting again. The thread's callbacks hold a
// weak reference to each object they met; once there are twice as many as
// the last pass left, a pass lets go of those the JVM collected and tells
// playback, through a record in the thread's buffer, to forget their rows.
// Memory per thread stays proportional to its thrown objects still alive.
#pragma once

#include <jni.h>

#include "foundation/XMap.h"

class ExceptionMemo {
 public:
  ExceptionMemo() = default;
  ~ExceptionMemo();
  ExceptionMemo(const ExceptionMemo&) = delete;
  ExceptionMemo& operator=(const ExceptionMemo&) = delete;

  // Maps made small at first: a virtual thread's, which many live at once.
  void startSmall() { myInitialCapacity = 8; }

  // In the thread's callbacks only.
  // Holds the object under its exception id, unless it is held already.
  void hold(JNIEnv* jni, int id, jobject exception);
  // Whether a pass over the held objects is due: twice as many are held as
  // the last one left, or the last one held was collected since (a
  // collection ran, and those that died young with it are gone).
  bool passDue(JNIEnv* jni) const {
    return myHeld != nullptr &&
           (myHeld->count >= myPassAt || (myLastHeld != nullptr && jni->IsSameObject(myLastHeld, nullptr)));
  }
  // Lets go of the objects the JVM collected, but not of `keep`'s; calls
  // gone(id) for each.
  template <class Gone>
  void letGoOfCollected(JNIEnv* jni, int keep, Gone gone);
  // At the thread's end: every reference goes.
  void releaseHeld(JNIEnv* jni);

  // Playback, under ourLock.
  // The row last counted for the exception id, which is forgotten; -1 when
  // none is remembered.
  int take(int id);
  void remember(int id, int row);
  void forget(int id);
  // The rows went (a clear of the exception data).
  void forgetRows();
  // For tests: the number of rows remembered.
  int remembered() const { return myRows == nullptr ? 0 : myRows->count; }

 private:
  static constexpr int FIRST_PASS = 64;

  void compactHeld();

  int myInitialCapacity = 2 * FIRST_PASS;
  XMap<int, jweak>* myHeld = nullptr;
  int myPassAt = FIRST_PASS;
  // One of myHeld's references, not one of its own.
  jweak myLastHeld = nullptr;
  XMap<int, int>* myRows = nullptr;
};

template <class Gone>
void ExceptionMemo::letGoOfCollected(JNIEnv* jni, int keep, Gone gone) {
  if (myHeld == nullptr) return;
  int released = 0;
  for (int i = 0; i < myHeld->capacity; i++) {
    if (myHeld->states[i] != xhash::FULL) continue;
    int id = myHeld->keys[i];
    jweak object = myHeld->values[i];
    if (id == keep || !jni->IsSameObject(object, nullptr)) continue;
    jni->DeleteWeakGlobalRef(object);
    myHeld->remove(id);
    released++;
    gone(id);
  }
  // Removed slots stay taken until the map grows: once they outnumber the
  // kept ones, the map is made afresh, the size of what it kept.
  if (released > 0 && myHeld->capacity - myHeld->free - myHeld->count > myHeld->count) compactHeld();
  myLastHeld = nullptr;
  myPassAt = 2 * (myHeld->count > FIRST_PASS ? myHeld->count : FIRST_PASS);
}
