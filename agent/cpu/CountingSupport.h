// The counter memory of call counting and object counting: blocks of
// factor x 4,096 int64 counters whose addresses instrumented code holds, and
// the folding of their stripe sums into the "call_count" and
// "alloc_object_count" tables. Used under ourLock; Java increments the
// counters without it.
#pragma once

#include "db/DB.h"
#include <jni.h>

#include "foundation/LockHolder.h"
#include "foundation/XMap.h"
#include "foundation/XVector.h"

class CountingSupportBase {
 public:
  static constexpr int BLOCK_COUNTERS = 4096;

  // Whether the Java side can update counters; nothing is folded before.
  static bool ourUnsafeAvailable;

  // 4 with the internal option "_cf4", else 8; decided once.
  static int getFactor();
  // Stripe-0 address of the counter, making its block on first use.
  static long* getCounterPtrImpl(int counter, XVector<long*, 10>& blocks);
  // Asks the Java side (without ourLock: it calls Java) whether it can
  // update counters; a false answer is asked again next time.
  static bool ensureUnsafeCreated(const NoLock& noLock, JNIEnv* env);

  template <class R>
  static void applyCountsToDBTableImpl(const LockHolder& lock, DBTable<R>* table, XVector<long*, 10>& blocks);
  // Transferred counts restart at zero: every base catches up with its count.
  template <class R>
  static void clearDBTableImpl(const LockHolder& lock, DBTable<R>* table);
  // Every counter back to zero and every allocation point forgotten, for a
  // new database: instrumented code keeps its counter addresses, so the
  // blocks stay. Under ourLock.
  static void forgetCounts(const LockHolder& lock);

 private:
  static int ourFactor;
};

class CallCounting {
 public:
  static XVector<long*, 10> ourCounterBlocks;
};

class AllocObjectCounting {
 public:
  static XVector<long*, 10> ourCounterBlocks;
  // (code point << 32 | class-name id) -> allocation point index.
  static XMap<long, int>* ourAllocPointKey2Index;

  // The allocation point of a site and an allocated class, made on first
  // use with its "alloc_point" row. Under ourLock.
  static int getAllocPointIndex(int codePoint, int classNameId);
};

template <class R>
void CountingSupportBase::applyCountsToDBTableImpl(const LockHolder&, DBTable<R>* table,
                                                   XVector<long*, 10>& blocks) {
  if (!ourUnsafeAvailable) return;
  if (ourDB == nullptr) Logger::error("db is NULL", "CountingSupport", __LINE__);
  int factor = getFactor();
  long scratch[BLOCK_COUNTERS];
  for (int j = 0; j < blocks.length; j++) {
    long* block = blocks.items[j];
    if (block == nullptr) continue;
    for (int k = 0; k < BLOCK_COUNTERS; k++) {
      long sum = 0;
      for (int s = 0; s < factor; s++) sum += __atomic_load_n(&block[s * BLOCK_COUNTERS + k], __ATOMIC_RELAXED);
      scratch[k] = sum;
    }
    for (int k = 0; k < BLOCK_COUNTERS; k++) {
      int n = j * BLOCK_COUNTERS + k;
      long v = scratch[k];
      R* record = table->store.getPtr(n, false);
      if (record == nullptr) {
        // An absent record of an existing chunk is taken when the count moved.
        if (v == 0) continue;
        record = table->store.getPtr(n, true);
      }
      if (v != record->count) {
        record->count = v;
        record->stamp = ourDB->currentStamp;
      }
    }
  }
}

template <class R>
void CountingSupportBase::clearDBTableImpl(const LockHolder&, DBTable<R>* table) {
  if (ourDB == nullptr) Logger::error("db is NULL", "CountingSupport", __LINE__);
  for (int c = 0; c < table->store.chunkCount; c++) {
    R* chunk = table->store.chunks[c];
    if (chunk == nullptr) continue;
    for (int s = 0; s < 256; s++) {
      R& record = chunk[s];
      if (record.stamp == 0 || record.count == record.base) continue;
      record.base = record.count;
      record.stamp = ourDB->currentStamp;
    }
  }
}
