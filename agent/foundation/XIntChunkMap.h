// An int-keyed sparse store of records: record i lives in chunk i >> 8 at
// slot i & 255; a chunk of 256 copies of the template record is allocated
// on first use and never moves. A record whose first int (its stamp) still
// equals the template's counts as absent unless the caller creates it.
#pragma once

#include <climits>
#include <cstring>
#include <type_traits>

#include "foundation/Logger.h"

template <class R>
class XIntChunkMap {
 public:
  static constexpr int CHUNK_SIZE = 256;

  R** chunks;
  // chunkCount * 256, kept at INT_MAX where that no longer fits an int.
  int capacity;
  int chunkCount;
  R templateRecord;

  XIntChunkMap(int initialChunkCount, const R& templ)
      : chunks(nullptr), capacity(0), chunkCount(0), templateRecord(templ) {
    if (initialChunkCount < 0) Logger::error("assertion failed", "XIntChunkMap", __LINE__);
    chunks = new R*[initialChunkCount > 0 ? initialChunkCount : 1]();
    chunkCount = initialChunkCount;
    capacity = capacityOf(chunkCount);
  }

  XIntChunkMap(const XIntChunkMap&) = delete;
  XIntChunkMap& operator=(const XIntChunkMap&) = delete;

  ~XIntChunkMap() {
    for (int i = 0; i < chunkCount; i++) delete[] chunks[i];
    delete[] chunks;
  }

  // The record at index; null when it is absent and `create` is false.
  R* getPtr(int index, bool create) {
    // A negative index would address memory before the chunk array.
    if (index < 0) Logger::error("assertion failed", "XIntChunkMap", __LINE__);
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
      chunks[chunkIndex] = chunk;
    }
    R* record = &chunk[index & (CHUNK_SIZE - 1)];
    if (!create && stampOf(*record) == stampOf(templateRecord)) return nullptr;
    return record;
  }

 private:
  static_assert(std::is_standard_layout_v<R> && sizeof(R) >= sizeof(int), "records begin with an int stamp");

  static int stampOf(const R& record) {
    int stamp;
    std::memcpy(&stamp, static_cast<const void*>(&record), sizeof(int));
    return stamp;
  }

  static int capacityOf(int chunks) {
    long slots = static_cast<long>(chunks) * CHUNK_SIZE;
    return slots > INT_MAX ? INT_MAX : static_cast<int>(slots);
  }

  void growTo(int newCount) {
    R** newChunks = new R*[newCount]();
    for (int i = 0; i < chunkCount; i++) newChunks[i] = chunks[i];
    delete[] chunks;
    chunks = newChunks;
    chunkCount = newCount;
    capacity = capacityOf(chunkCount);
  }
};
