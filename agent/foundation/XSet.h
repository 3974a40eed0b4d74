// The agent's hash set: the probe walk and growth of XMap with one member
// array. The zero value (0, null) marks nothing and may not be looked up.
#pragma once

#include "foundation/Logger.h"
#include "foundation/PrimeFinder.h"
#include "foundation/XHashProbe.h"
#include "foundation/XMapKeys.h"

template <class T>
class XSet {
 public:
  int requestedCapacity;
  int capacity;
  T* values;
  unsigned char* states;
  int count;
  int free;
  int maxFill;

  explicit XSet(int requested) : requestedCapacity(requested), values(nullptr), states(nullptr) {
    if (requested < 1) Logger::error("assertion failed", "XSet", 174);
    init();
  }

  XSet(const XSet&) = delete;
  XSet& operator=(const XSet&) = delete;

  ~XSet() { freeArrays(); }

  // Allocates for the requested capacity; arrays already held are not freed.
  void init() {
    capacity = PrimeFinder::capacityFor(requestedCapacity);
    if (capacity < 1) Logger::error("assertion failed", "XSet", 313);
    allocate(capacity);
    count = 0;
    free = capacity - count;
    maxFill = PrimeFinder::maxFillFor(capacity);
  }

  int get_index(T value) const {
    if (value == T()) Logger::error("assertion failed", "XSet", 232);
    return xhash::getIndex(values, states, capacity, value);
  }

  int insertion_index(T value) const { return xhash::insertionIndex(values, states, capacity, value); }

  bool contains(T value) const {
    if (count == 0) return false;
    if (value == T()) Logger::error("assertion failed", "XSet", 20);
    return get_index(value) >= 0;
  }

  void add(T value) {
    int slot = insertion_index(value);
    if (slot < 0) return;
    bool wasFree = states[slot] == xhash::FREE;
    values[slot] = value;
    states[slot] = xhash::FULL;
    if (wasFree) free--;
    count++;
    if (count > maxFill || free == 0) {
      int grown = PrimeFinder::grownCapacity(capacity);
      if (grown <= capacity) Logger::error("assertion failed", "XSet", 313);
      rehash(grown);
      if (capacity <= 0) Logger::error("assertion failed", "XSet", 313);
      free = capacity - count;
      maxFill = PrimeFinder::maxFillFor(capacity);
    }
  }

  void rehash(int newCapacity) {
    int oldCapacity = capacity;
    T* oldValues = values;
    unsigned char* oldStates = states;
    allocate(newCapacity);
    capacity = newCapacity;
    for (int i = oldCapacity - 1; i >= 0; i--) {
      if (oldStates[i] != xhash::FULL) continue;
      int slot = insertion_index(oldValues[i]);
      values[slot] = oldValues[i];
      states[slot] = xhash::FULL;
    }
    delete[] oldValues;
    delete[] oldStates;
  }

  void remove(T value) {
    int i = get_index(value);
    if (i < 0) return;
    states[i] = xhash::REMOVED;
    values[i] = T();
    count--;
  }

 private:
  void allocate(int slots) {
    values = new T[slots];
    states = new unsigned char[slots]();
  }

  void freeArrays() {
    delete[] values;
    delete[] states;
    values = nullptr;
    states = nullptr;
  }
};
