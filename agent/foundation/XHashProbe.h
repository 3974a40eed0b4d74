// The probe walk shared by XMap and XSet: open addressing with double
// hashing over a prime capacity. The start slot is h mod C, the step
// 1 + h mod (C - 2), walking downwards; every walk ends at a free slot
// because the containers always keep one.
#pragma once

#include "foundation/XMapKeys.h"

namespace xhash {

const unsigned char FREE = 0;
const unsigned char FULL = 1;
const unsigned char REMOVED = 2;

template <class K>
inline int maskedHash(const K& key) {
  return xmap_hashCode(key) & 0x7fffffff;
}

inline int stepDown(int slot, int step, int capacity) {
  slot -= step;
  return slot < 0 ? slot + capacity : slot;
}

// The slot holding the key, or -1.
template <class K>
int getIndex(const K* keys, const unsigned char* states, int capacity, const K& key) {
  int h = maskedHash(key);
  int i = h % capacity;
  if (states[i] == FREE) return -1;
  if (states[i] == FULL && xmap_equal(keys[i], key)) return i;
  int step = 1 + h % (capacity - 2);
  for (;;) {
    i = stepDown(i, step, capacity);
    if (states[i] == FREE) return -1;
    if (states[i] == FULL && xmap_equal(keys[i], key)) return i;
  }
}

// A slot for an absent key (the first removed slot after the start on the
// probe path, else the free slot ending it), or ~slot where the key is.
template <class K>
int insertionIndex(const K* keys, const unsigned char* states, int capacity, const K& key) {
  int h = maskedHash(key);
  int i = h % capacity;
  if (states[i] == FREE) return i;
  if (states[i] == FULL && xmap_equal(keys[i], key)) return ~i;
  int step = 1 + h % (capacity - 2);
  do {
    i = stepDown(i, step, capacity);
  } while (states[i] == FULL && !xmap_equal(keys[i], key));
  if (states[i] == FREE) return i;
  if (states[i] == FULL) return ~i;
  int firstRemoved = i;
  for (;;) {
    i = stepDown(i, step, capacity);
    if (states[i] == FREE) return firstRemoved;
    if (states[i] == FULL && xmap_equal(keys[i], key)) return ~i;
  }
}

}  // namespace xhash
