// The thread-frame index: every (thread, frame) pair gets one index, the
// record index of its "thread_frame", "cpu_profiling" and "alloc_info" rows.
// One map per thread from frame to index, three array reads per lookup; an
// ending thread's pairs fold into the finished-threads pseudo thread.
// Used under ourLock.
#pragma once

#include "foundation/XIntChunkMap.h"
#include "foundation/XVector.h"

class DB;

class ThreadFrameIndex {
 public:
  // Chunk slots of a new per-thread map (frames 0 to 2,047).
  static constexpr int INITIAL_CHUNKS = 8;

  XVector<XIntChunkMap<int>*, 10> maps;
  DB* database;

  explicit ThreadFrameIndex(DB* db);
  ~ThreadFrameIndex();

  ThreadFrameIndex(const ThreadFrameIndex&) = delete;
  ThreadFrameIndex& operator=(const ThreadFrameIndex&) = delete;

  // The pair's index; -1 when it has none and `create` is false. A known
  // pair costs three array reads, inline; so does a lookup that finds
  // nothing without `create`.
  int getTFI(int thread, int frame, bool create) {
    // Unsigned compares also turn away negative numbers (a negative frame
    // lies beyond every chunk array).
    unsigned t = static_cast<unsigned>(thread);
    unsigned f = static_cast<unsigned>(frame);
    if (t < static_cast<unsigned>(maps.length)) {
      const XIntChunkMap<int>* map = maps.items[t];
      if (map != nullptr && (f >> 8) < static_cast<unsigned>(map->chunkCount)) {
        const int* chunk = map->chunks[f >> 8];
        if (chunk != nullptr) {
          int entry = chunk[f & 255];
          // An empty entry is -1, the answer without `create`.
          if (entry != -1 || !create) return entry;
        }
      }
    }
    if (!create) {
      if ((thread | frame) < 0) failNegative(thread, frame);
      return -1;
    }
    return getTFIOrCreate(thread, frame);
  }
  // Folds the thread's pairs into the finished-threads pseudo thread and
  // forgets its map.
  void changeThread(int thread);
  void clearThreadFrameIndex();
  long getAllocatedBytes() const;

 private:
  int getTFIOrCreate(int thread, int frame);
  // The failure a negative thread or frame meets; out of line so that
  // lookups without `create` call nothing that returns.
  [[noreturn]] void failNegative(int thread, int frame) const;
};
