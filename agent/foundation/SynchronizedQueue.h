// A vector of pointers with a lock of its own, for items handed from
// virtual machine callbacks (any thread) to the thread that drains them.
// The queue does not own what the pointers point to.
#pragma once

#include "foundation/LockHolder.h"
#include "foundation/XLock.h"
#include "foundation/XVector.h"

template <class T>
class SynchronizedQueue {
 public:
  SynchronizedQueue() : myLock("SynchronizedQueueLock") {}

  SynchronizedQueue(const SynchronizedQueue&) = delete;
  SynchronizedQueue& operator=(const SynchronizedQueue&) = delete;

  void add(T item) {
    LockHolder lock(&myLock, "SynchronizedQueue:17");
    myItems.push(item);
  }

  // Appends every queued item, first to last, to `out` and empties the queue.
  void takeAll(XVector<T, 10>& out) {
    LockHolder lock(&myLock, "SynchronizedQueue:26");
    for (int i = 0; i < myItems.length; i++) out.push(myItems.items[i]);
    myItems.clear();
  }

 private:
  XVector<T, 10> myItems;
  XLock myLock;
};
