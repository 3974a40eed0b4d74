// Live threads by address; see ThreadAddressMap.h.
#include "cpu/ThreadAddressMap.h"

ThreadAddressMap::ThreadAddressMap() : myUsed(0), myRemovals(0), mySlotOfTrn(64) {
  for (int i = 0; i < MAX_CHUNKS; i++) myChunks[i].store(nullptr, std::memory_order_relaxed);
}

ThreadAddressMap::~ThreadAddressMap() {
  for (int i = 0; i < MAX_CHUNKS; i++) delete[] myChunks[i].load(std::memory_order_relaxed);
}

void ThreadAddressMap::write(Slot* slot, const Entry& entry) {
  unsigned sequence = slot->sequence.load(std::memory_order_relaxed);
  slot->sequence.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  slot->trn.store(entry.trn, std::memory_order_release);
  slot->vmThread.store(entry.vmThread, std::memory_order_release);
  slot->stackLow.store(entry.stackLow, std::memory_order_release);
  slot->stackHigh.store(entry.stackHigh, std::memory_order_release);
  slot->javaId.store(entry.javaId, std::memory_order_release);
  slot->waitingOn.store(0, std::memory_order_release);
  slot->sequence.store(sequence + 2, std::memory_order_release);
}

bool ThreadAddressMap::put(const LockHolder&, int trn, uintptr_t vmThread, uintptr_t stackLow, uintptr_t stackHigh,
                           long javaId) {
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
  write(slot(index), Entry{trn, vmThread, stackLow, stackHigh, javaId});
  if (fresh) myUsed.store(index + 1, std::memory_order_release);
  return true;
}

void ThreadAddressMap::remove(const LockHolder&, int trn) {
  int index = mySlotOfTrn.get(trn, -1);
  if (index < 0) return;
  mySlotOfTrn.remove(trn);
  write(slot(index), Entry{0, 0, 0, 0, 0});
  // Before any later put can hand the addresses to another thread.
  myRemovals.fetch_add(1, std::memory_order_acq_rel);
  myFreeSlots.push(index);
}

void ThreadAddressMap::clear(const LockHolder&) {
  int used = myUsed.load(std::memory_order_relaxed);
  myFreeSlots.clear();
  for (int index = used - 1; index >= 0; index--) {
    write(slot(index), Entry{0, 0, 0, 0, 0});
    myFreeSlots.push(index);
  }
  mySlotOfTrn.clearMap();
  myRemovals.fetch_add(1, std::memory_order_acq_rel);
}

bool ThreadAddressMap::readThread(const Slot* slot, Entry* entry) {
  unsigned sequence = slot->sequence.load(std::memory_order_acquire);
  if ((sequence & 1) != 0) return false;
  entry->trn = slot->trn.load(std::memory_order_acquire);
  entry->vmThread = slot->vmThread.load(std::memory_order_acquire);
  entry->stackLow = slot->stackLow.load(std::memory_order_acquire);
  entry->stackHigh = slot->stackHigh.load(std::memory_order_acquire);
  entry->javaId = slot->javaId.load(std::memory_order_acquire);
  // A slot rewritten while it was read tells nothing: its thread left.
  return entry->trn != 0 && slot->sequence.load(std::memory_order_acquire) == sequence;
}

ThreadAddressMap::Found ThreadAddressMap::findHolder(uintptr_t address) const {
  int used = myUsed.load(std::memory_order_acquire);
  for (int index = 0; index < used; index++) {
    Entry entry;
    if (!readThread(slot(index), &entry)) continue;
    if (address == entry.vmThread || (entry.stackLow <= address && address < entry.stackHigh)) {
      return Found{entry.trn, entry.vmThread, entry.javaId};
    }
  }
  return Found();
}

int ThreadAddressMap::findByJavaId(long javaId) const {
  if (javaId == 0) return 0;
  int used = myUsed.load(std::memory_order_acquire);
  for (int index = 0; index < used; index++) {
    Entry entry;
    if (readThread(slot(index), &entry) && entry.javaId == javaId) return entry.trn;
  }
  return 0;
}

void ThreadAddressMap::setWaiting(uintptr_t vmThread, uintptr_t object, long time) {
  int used = myUsed.load(std::memory_order_acquire);
  for (int index = 0; index < used; index++) {
    Slot* s = slot(index);
    Entry entry;
    if (!readThread(s, &entry) || entry.vmThread != vmThread) continue;
    s->waitingSince.store(time, std::memory_order_relaxed);
    s->waitingOn.store(object, std::memory_order_release);
    // A slot handed to another thread meanwhile (the map was cleared) must
    // not keep this thread's word.
    if (!readThread(s, &entry) || entry.vmThread != vmThread) {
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
    Entry entry;
    if (since < latest || !readThread(s, &entry)) continue;
    if (s->waitingOn.load(std::memory_order_acquire) != object) continue;
    found = entry.trn;
    latest = since;
  }
  return found;
}
