// The method table's record store: XIntChunkMap's layout and behaviour, but
// safe for readers that take no lock. Tracing natives and samplers read
// method flags while class loading adds methods, so a replaced chunk array
// is kept (retired) until the store goes, and every pointer a reader follows
// is published with release order. The array grows at least twofold so the
// retired arrays together stay smaller than the live one.
#pragma once

#include <climits>
#include <cstring>
#include <type_traits>

#include "foundation/Logger.h"
#include "foundation/XVector.h"

template <class R>
class RetainingChunkMap {
 public:
  static constexpr int CHUNK_SIZE = 256;
  // Chunks needed to address every non-negative int index.
  static constexpr int MAX_CHUNKS = (INT_MAX >> 8) + 1;

  R** chunks;
  int capacity;
  int chunkCount;
  R templateRecord;

  RetainingChunkMap(int initialChunkCount, const R& templ)
      : chunks(nullptr), capacity(0), chunkCount(0), templateRecord(templ) {
    if (initialChunkCount < 1 || initialChunkCount > MAX_CHUNKS) {
      Logger::error("assertion failed", "RetainingChunkMap", __LINE__);
    }
    chunks = new R*[initialChunkCount]();
    chunkCount = initialChunkCount;
    capacity = capacityOf(chunkCount);
  }

  RetainingChunkMap(const RetainingChunkMap&) = delete;
  RetainingChunkMap& operator=(const RetainingChunkMap&) = delete;

  ~RetainingChunkMap() {
    for (int i = 0; i < chunkCount; i++) delete[] chunks[i];
    delete[] chunks;
    for (int i = 0; i < myRetired.length; i++) delete[] myRetired.items[i];
  }

  // Under the owner's lock: the record at index, null when it is absent
  // and `create` is false.
  R* getPtr(int index, bool create) {
    if (index < 0) Logger::error("assertion failed", "RetainingChunkMap", __LINE__);
    int chunkIndex = index >> 8;
    if (chunkIndex >= chunkCount) {
      if (!create) return nullptr;
      growTo(chunkIndex + 1);
    }
    R* chunk = chunks[chunkIndex];
    if (chunk == nullptr) {
      if (!create) return nullptr;
      chunk = new R[CHUNK_SIZE];
      for (int i = 0; i < CHUNK_SIZE; i++) chunk[i] = templateRecord;
      __atomic_store_n(&chunks[chunkIndex], chunk, __ATOMIC_RELEASE);
    }
    R* record = &chunk[index & (CHUNK_SIZE - 1)];
    if (!create && record->stamp == templateRecord.stamp) return nullptr;
    return record;
  }

  // Without any lock: the record's slot, null when its chunk does not exist.
  // The slot may be a template copy; its fields are the caller's to judge.
  const R* getPtrNoLock(int index) const {
    if (index < 0) return nullptr;
    int chunkIndex = index >> 8;
    // The count is published after the array it belongs to, so an array
    // read after it has at least that many entries.
    if (chunkIndex >= __atomic_load_n(&chunkCount, __ATOMIC_ACQUIRE)) return nullptr;
    R** array = __atomic_load_n(&chunks, __ATOMIC_ACQUIRE);
    R* chunk = __atomic_load_n(&array[chunkIndex], __ATOMIC_ACQUIRE);
    return chunk == nullptr ? nullptr : &chunk[index & (CHUNK_SIZE - 1)];
  }

  long retiredBytes() const {
    long bytes = 0;
    for (int i = 0; i < myRetired.length; i++) bytes += 8L * myRetiredCounts.items[i];
    return bytes;
  }

 private:
  static_assert(std::is_standard_layout_v<R>, "records begin with an int stamp");

  XVector<R**, 10> myRetired;
  XVector<int, 10> myRetiredCounts;

  static int capacityOf(int chunks) {
    long slots = static_cast<long>(chunks) * CHUNK_SIZE;
    return slots > INT_MAX ? INT_MAX : static_cast<int>(slots);
  }

  void growTo(int needed) {
    long doubled = 2L * chunkCount;
    int newCount = doubled > MAX_CHUNKS ? MAX_CHUNKS : static_cast<int>(doubled);
    if (newCount < needed) newCount = needed;
    // Reserve the retired slots first: a failed allocation then loses nothing.
    myRetired.push(nullptr);
    myRetiredCounts.push(0);
    R** newChunks = new R*[newCount]();
    for (int i = 0; i < chunkCount; i++) newChunks[i] = chunks[i];
    myRetired.items[myRetired.length - 1] = chunks;
    myRetiredCounts.items[myRetiredCounts.length - 1] = chunkCount;
    __atomic_store_n(&chunks, newChunks, __ATOMIC_RELEASE);
    __atomic_store_n(&chunkCount, newCount, __ATOMIC_RELEASE);
    capacity = capacityOf(newCount);
  }
};
