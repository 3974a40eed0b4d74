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
  // pair costs three array reads, inline.
  int getTFI(int thread, int frame, bool create) {
    // Unsigned compares also turn away negative numbers.
    if (static_cast<unsigned>(thread) < static_cast<unsigned>(maps.length)) {
      const XIntChunkMap<int>* map = maps.items[thread];
      if (map != nullptr && static_cast<unsigned>(frame >> 8) < static_cast<unsigned>(map->chunkCount)) {
        const int* chunk = map->chunks[frame >> 8];
        if (chunk != nullptr) {
          int entry = chunk[frame & 255];
          if (entry != -1) return entry;
        }
      }
    }
    return getTFIOrCreate(thread, frame, create);
  }
  // Folds the thread's pairs into the finished-threads pseudo thread and
  // forgets its map.
  void changeThread(int thread);
  void clearThreadFrameIndex();
  long getAllocatedBytes() const;

 private:
  int getTFIOrCreate(int thread, int frame, bool create);
};
