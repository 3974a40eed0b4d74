// Live threads by address; see ThreadAddressMap.h.
#include "cpu/ThreadAddressMap.h"

ThreadAddressMap::ThreadAddressMap() : myUsed(0), myRemovals(0), mySlotOfTrn(64) {
  for (int i = 0; i < MAX_CHUNKS; i++) myChunks[i].store(nullptr, std::memory_order_relaxed);
}

ThreadAddressMap::~ThreadAddressMap() {
  for (int i = 0; i < MAX_CHUNKS; i++) delete[] myChunks[i].load(std::memory_order_relaxed);
}

void ThreadAddressMap::write(Slot* slot, int trn, uintptr_t vmThread, uintptr_t stackLow, uintptr_t stackHigh) {
  unsigned sequence = slot->sequence.load(std::memory_order_relaxed);
  slot->sequence.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  slot->trn.store(trn, std::memory_order_release);
  slot->vmThread.store(vmThread, std::memory_order_release);
  slot->stackLow.store(stackLow, std::memory_order_release);
  slot->stackHigh.store(stackHigh, std::memory_order_release);
  slot->waitingOn.store(0, std::memory_order_release);
  slot->sequence.store(sequence + 2, std::memory_order_release);
}

bool ThreadAddressMap::put(const LockHolder&, int trn, uintptr_t vmThread, uintptr_t stackLow, uintptr_t stackHigh) {
  int index = mySlotOfTrn.get(trn, -1);
  if (index < 0 && myFreeSlots.length > 0) index = myFreeSlots.pop();
  bool fresh = false;
  if (index < 0) {
    index = myUsed.load(std::memory_order_relaxed);
    if (index >= CHUNK_SLOTS * MAX_CHUNKS) return false;
    if (index % CHUNK_SLOTS == 0 && myChunks[index / CHUNK_SLOTS].load(std::memory_order_relaxed) == nullptr) {
      myChunks[index / CHUNK_SLOTS].store(new Slot[CHUNK_SLOTS], std::memory_order_release);
    }
    fresh = true;
  }
  mySlotOfTrn.put(trn, index);
  write(slot(index), trn, vmThread, stackLow, stackHigh);
  if (fresh) myUsed.store(index + 1, std::memory_order_release);
  return true;
}

void ThreadAddressMap::remove(const LockHolder&, int trn) {
  int index = mySlotOfTrn.get(trn, -1);
  if (index < 0) return;
  mySlotOfTrn.remove(trn);
  write(slot(index), 0, 0, 0, 0);
  // Before any later put can hand the addresses to another thread.
  myRemovals.fetch_add(1, std::memory_order_acq_rel);
  myFreeSlots.push(index);
}

void ThreadAddressMap::clear(const LockHolder&) {
  int used = myUsed.load(std::memory_order_relaxed);
  myFreeSlots.clear();
  for (int index = used - 1; index >= 0; index--) {
    write(slot(index), 0, 0, 0, 0);
    myFreeSlots.push(index);
  }
  mySlotOfTrn.clearMap();
  myRemovals.fetch_add(1, std::memory_order_acq_rel);
}

bool ThreadAddressMap::readThread(const Slot* slot, int* trn, uintptr_t* vmThread, uintptr_t* stackLow,
                                  uintptr_t* stackHigh) {
  unsigned sequence = slot->sequence.load(std::memory_order_acquire);
  if ((sequence & 1) != 0) return false;
  *trn = slot->trn.load(std::memory_order_acquire);
  *vmThread = slot->vmThread.load(std::memory_order_acquire);
  *stackLow = slot->stackLow.load(std::memory_order_acquire);
  *stackHigh = slot->stackHigh.load(std::memory_order_acquire);
  // A slot rewritten while it was read tells nothing: its thread left.
  return *trn != 0 && slot->sequence.load(std::memory_order_acquire) == sequence;
}

int ThreadAddressMap::find(uintptr_t address) const {
  int used = myUsed.load(std::memory_order_acquire);
  for (int index = 0; index < used; index++) {
    int trn;
    uintptr_t vmThread, low, high;
    if (!readThread(slot(index), &trn, &vmThread, &low, &high)) continue;
    if (address == vmThread || (low <= address && address < high)) return trn;
  }
  return 0;
}

void ThreadAddressMap::setWaiting(uintptr_t vmThread, uintptr_t object, long time) {
  int used = myUsed.load(std::memory_order_acquire);
  for (int index = 0; index < used; index++) {
    Slot* s = slot(index);
    int trn;
    uintptr_t thread, low, high;
    if (!readThread(s, &trn, &thread, &low, &high) || thread != vmThread) continue;
    s->waitingSince.store(time, std::memory_order_relaxed);
    s->waitingOn.store(object, std::memory_order_release);
    // A slot handed to another thread meanwhile (the map was cleared) must
    // not keep this thread's word.
    if (!readThread(s, &trn, &thread, &low, &high) || thread != vmThread) {
      s->waitingOn.store(0, std::memory_order_release);
    }
    return;
  }
}

int ThreadAddressMap::lastToWaitOn(uintptr_t object, long notBefore) const {
  int found = 0;
  long latest = notBefore;
  int used = myUsed.load(std::memory_order_acquire);
  for (int index = 0; index < used; index++) {
    const Slot* s = slot(index);
    if (s->waitingOn.load(std::memory_order_acquire) != object) continue;
    long since = s->waitingSince.load(std::memory_order_relaxed);
    int trn;
    uintptr_t vmThread, low, high;
    if (since < latest || !readThread(s, &trn, &vmThread, &low, &high)) continue;
    if (s->waitingOn.load(std::memory_order_acquire) != object) continue;
    found = trn;
    latest = since;
  }
  return found;
}
