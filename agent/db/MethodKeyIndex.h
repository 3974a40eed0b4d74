// The method registry's map from method key to method index. The key's
// hash (xmap_hashCode: the sum of its five string ids) is weak: ids of one
// class's texts are neighbours, so sums crowd into a narrow range and many
// keys share one. Here the sum is spread over the table by a multiplication
// and colliding keys sit next to each other, inline with their values, so a
// lookup reads one or two neighbouring cache lines instead of chasing a
// double-hashing walk through three parallel arrays. Used under ourLock.
#pragma once

#include "foundation/XMapKeys.h"

class MethodKeyIndex {
 public:
  // value 0 marks a free slot: method indices start at 1.
  struct Entry {
    MethodKey key;
    int value;
  };

  explicit MethodKeyIndex(int requested);
  ~MethodKeyIndex();

  MethodKeyIndex(const MethodKeyIndex&) = delete;
  MethodKeyIndex& operator=(const MethodKeyIndex&) = delete;

  // The key's index, or 0 when it has none.
  int get(const MethodKey& key) const {
    unsigned i = homeSlot(key);
    for (;;) {
      const Entry& e = myEntries[i];
      if (e.value == 0) return 0;
      if (sameKey(e.key, key)) return e.value;
      i = (i + 1) & myMask;
    }
  }

  // Adds or replaces the key's index; value must not be 0.
  void put(const MethodKey& key, int value);
  // Empties the map back to its requested capacity.
  void clear();

  int count() const { return myCount; }
  int capacity() const { return static_cast<int>(myMask) + 1; }

 private:
  int myRequested;
  Entry* myEntries;
  unsigned myMask;
  int myShift;
  int myCount;
  int myMaxFill;

  unsigned homeSlot(const MethodKey& key) const {
    // Fibonacci hashing: the high bits of the product depend on every bit of the sum.
    unsigned long spread = static_cast<unsigned>(xmap_hashCode(key)) * 0x9E3779B97F4A7C15UL;
    return static_cast<unsigned>(spread >> myShift);
  }

  static bool sameKey(const MethodKey& a, const MethodKey& b) {
    return ((a.k0 ^ b.k0) | (a.k1 ^ b.k1) | (a.k2 ^ b.k2) | (a.k3 ^ b.k3) | (a.k4 ^ b.k4)) == 0;
  }

  void allocate(int slots);
  void insertNew(const MethodKey& key, int value);
  void grow();
};
