// The live threads' VM thread addresses, stack ranges and Java thread ids,
// for naming the thread that a word of the VM's lock structures points at
// or names by id. Writers hold
// ourLock; readers (the monitor callbacks) take no lock and allocate
// nothing: slots in chunks that are never freed, each slot read under its
// own sequence count, and a count of removals that tells a reader whether a
// thread left (and its addresses may have gone to a new thread) while it
// looked.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/LockHolder.h"
#include "foundation/XMap.h"
#include "foundation/XVector.h"

class ThreadAddressMap {
 public:
  static const int CHUNK_SLOTS = 1024;
  static const int MAX_CHUNKS = 1024;

  ThreadAddressMap();
  ~ThreadAddressMap();
  ThreadAddressMap(const ThreadAddressMap&) = delete;
  ThreadAddressMap& operator=(const ThreadAddressMap&) = delete;

  // The thread's VM thread, its stack [stackLow, stackHigh) and its Java
  // thread id (0: none), replacing what the TRN had; false when every slot
  // is taken.
  bool put(const LockHolder& lock, int trn, uintptr_t vmThread, uintptr_t stackLow, uintptr_t stackHigh,
           long javaId = 0);
  void remove(const LockHolder& lock, int trn);
  void clear(const LockHolder& lock);

  // Lock-free readers. The count of removals so far: a lookup is sound
  // when the count is the same before the address was read and after the
  // lookup.
  unsigned long removals() const { return myRemovals.load(std::memory_order_acquire); }
  // A thread a lookup found: TRN 0 when none.
  struct Found {
    int trn = 0;
    uintptr_t vmThread = 0;
    long javaId = 0;
  };
  // The thread whose VM thread is the address or whose stack holds it.
  Found findHolder(uintptr_t address) const;
  int find(uintptr_t address) const { return findHolder(address).trn; }
  // The TRN of the thread of the Java thread id; 0 when none.
  int findByJavaId(long javaId) const;
  // The first thread whose VM thread the predicate accepts. The predicate
  // may meet a VM thread that is going away.
  template <class Matches>
  Found findThread(Matches matches) const {
    int used = myUsed.load(std::memory_order_acquire);
    for (int index = 0; index < used; index++) {
      Entry entry;
      if (readThread(slot(index), &entry) && matches(entry.vmThread)) return Found{entry.trn, entry.vmThread, entry.javaId};
    }
    return Found();
  }

  // A thread that lets go of an object's lock by waiting on it says so,
  // with the time, and says when it is done (object 0); only the thread of
  // the VM thread writes these. The TRN of the thread that let go of the
  // object's lock last, no earlier than notBefore, and waits still; 0 none.
  void setWaiting(uintptr_t vmThread, uintptr_t object, long time);
  int lastToWaitOn(uintptr_t object, long notBefore) const;

 private:
  struct Slot {
    std::atomic<unsigned> sequence{0};  // odd while a writer changes the slot
    std::atomic<int> trn{0};            // 0: free
    std::atomic<uintptr_t> vmThread{0};
    std::atomic<uintptr_t> stackLow{0};
    std::atomic<uintptr_t> stackHigh{0};
    std::atomic<long> javaId{0};
    // Written by the slot's thread, outside the sequence count.
    std::atomic<uintptr_t> waitingOn{0};
    std::atomic<long> waitingSince{0};
  };

  struct Entry {
    int trn;
    uintptr_t vmThread, stackLow, stackHigh;
    long javaId;
  };

  // Reads the slot's thread under its sequence count: false when the slot
  // is free or changed meanwhile.
  static bool readThread(const Slot* slot, Entry* entry);

  Slot* slot(int index) const {
    return myChunks[index / CHUNK_SLOTS].load(std::memory_order_acquire) + index % CHUNK_SLOTS;
  }
  static void write(Slot* slot, const Entry& entry);

  std::atomic<Slot*> myChunks[MAX_CHUNKS];
  // Slots [0, myUsed) may hold a thread.
  std::atomic<int> myUsed;
  std::atomic<unsigned long> myRemovals;
  // Writers only.
  XMap<int, int> mySlotOfTrn;
  XVector<int, 16> myFreeSlots;
};
