// A rolling store of the last `capacity` records: record number i
// (first <= i < count) is element i % capacity. All records are made up
// front; appending past the capacity drops the oldest.
#pragma once

#include "foundation/Logger.h"

template <class R>
class XRollingArray {
 public:
  R* records;
  int capacity;
  int first;
  int count;

  explicit XRollingArray(int size) : records(nullptr), capacity(size), first(0), count(0) {
    if (size < 1) Logger::error("assertion failed", "XRollingArray", __LINE__);
    records = new R[size];
  }

  XRollingArray(const XRollingArray&) = delete;
  XRollingArray& operator=(const XRollingArray&) = delete;

  ~XRollingArray() { delete[] records; }

  // The slot of the next record number, dropping the oldest when full; the
  // caller fills it.
  R& append() {
    if (count - first >= capacity) first++;
    R& slot = records[count % capacity];
    count++;
    return slot;
  }

  R& get(int number) {
    if (number < first || number >= count) Logger::error("assertion failed", "XRollingArray", __LINE__);
    return records[number % capacity];
  }
};
