// The agent's hash map (and, through XSet.h, its hash set): open addressing
// with double hashing over prime capacities, keys hashed and compared by
// the xmap_hashCode / xmap_equal overloads of XMapKeys.h. Takes no locks and
// never owns what pointer keys or values point to.
#pragma once

#include "foundation/Logger.h"
#include "foundation/PrimeFinder.h"
#include "foundation/XHashProbe.h"
#include "foundation/XMapKeys.h"

template <class K, class V>
class XMap {
 public:
  int requestedCapacity;
  int capacity;
  K* keys;
  V* values;
  unsigned char* states;
  int count;
  int free;
  int maxFill;

  explicit XMap(int requested) : requestedCapacity(requested) { init(); }

  // The arrays are owned: a copy would free them twice.
  XMap(const XMap&) = delete;
  XMap& operator=(const XMap&) = delete;

  ~XMap() { freeArrays(); }

  // Allocates for the requested capacity; arrays already held are not freed.
  void init() {
    capacity = PrimeFinder::capacityFor(requestedCapacity);
    if (capacity < 1) Logger::error("assertion failed", "XMap", 200);
    allocate(capacity);
    count = 0;
    free = capacity - count;
    maxFill = PrimeFinder::maxFillFor(capacity);
  }

  void clearMap() {
    freeArrays();
    init();
  }

  int get_index(K key) const { return xhash::getIndex(keys, states, capacity, key); }

  int insertion_index(K key) const { return xhash::insertionIndex(keys, states, capacity, key); }

  bool containsKey(K key) const { return get_index(key) >= 0; }

  // The value of the key, or `absent`.
  V get(K key, V absent) const {
    int i = get_index(key);
    return i >= 0 ? values[i] : absent;
  }

  void put(K key, V value) {
    int slot = insertion_index(key);
    bool present = slot < 0;
    if (present) slot = ~slot;
    if (slot >= capacity) Logger::error("assertion failed", "XMap", 234);
    bool wasFree = states[slot] == xhash::FREE;
    keys[slot] = key;
    states[slot] = xhash::FULL;
    values[slot] = value;
    if (present) return;
    if (wasFree) free--;
    count++;
    if (count > maxFill || free == 0) {
      int grown = PrimeFinder::grownCapacity(capacity);
      if (grown <= capacity) Logger::error("assertion failed", "XMap", 334);
      rehash(grown);
      if (capacity <= 0) Logger::error("assertion failed", "XMap", 334);
      free = capacity - count;
      maxFill = PrimeFinder::maxFillFor(capacity);
    }
  }

  // Moves the full slots into fresh arrays; removed slots vanish. The caller
  // sets free and max fill.
  void rehash(int newCapacity) {
    int oldCapacity = capacity;
    K* oldKeys = keys;
    V* oldValues = values;
    unsigned char* oldStates = states;
    allocate(newCapacity);
    capacity = newCapacity;
    for (int i = oldCapacity - 1; i >= 0; i--) {
      if (oldStates[i] != xhash::FULL) continue;
      int slot = insertion_index(oldKeys[i]);
      keys[slot] = oldKeys[i];
      values[slot] = oldValues[i];
      states[slot] = xhash::FULL;
    }
    delete[] oldKeys;
    delete[] oldValues;
    delete[] oldStates;
  }

  // The removed value, or the zero value when the key is absent.
  V remove(K key) {
    int i = get_index(key);
    if (i < 0) return V();
    V value = values[i];
    count--;
    states[i] = xhash::REMOVED;
    keys[i] = K();
    return value;
  }

 private:
  void allocate(int slots) {
    keys = new K[slots];
    values = new V[slots];
    states = new unsigned char[slots]();
  }

  void freeArrays() {
    delete[] keys;
    delete[] values;
    delete[] states;
    keys = nullptr;
    values = nullptr;
    states = nullptr;
  }
};

#include "foundation/XSet.h"
