// The outgoing references of every object as object indexes, in slot order.
// All references sit in one paged array in announcement order; an object
// moves to a private block when that array would pass 2^31 - 1 elements or
// when its count is set anew. Target 0 means no reference.
#pragma once

#include "analysis/BigIntArray64.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

class RefTable {
 public:
  BigIntArray64Presized startsAndCounts;  // 2i: start, 2i+1: count
  BigIntArray64 targets;
  XVector<int*, 10> extraRefs;  // block b of an object with start -b
  int totalRefs;

  // Fails "RefTable is too large, size=<n>" past 1,073,741,822 objects.
  RefTable(const char* name, int n);
  RefTable(const RefTable&) = delete;
  RefTable& operator=(const RefTable&) = delete;
  ~RefTable();

  void createRefs(int obj, int refCount);
  void setNewRefCount(int obj, int refCount);
  int getRefCount(int obj) const { return startsAndCounts.items[2 * obj + 1]; }
  void setRef(int obj, int target, int index);

  int getRef(int obj, int index) {
    int start = startsAndCounts.items[2 * obj];
    if (start >= 0) return targets.get(start + index);
    int* block = blockOf(-start);
    return block != nullptr ? block[index] : 0;
  }

  void initReferenceIterator(BigIntArrayIterator64* it, int obj) {
    int count = startsAndCounts.items[2 * obj + 1];
    int start = startsAndCounts.items[2 * obj];
    it->posInPage = BigIntArray64::PAGE_SIZE;
    it->page = nullptr;
    it->array = &targets;
    it->block = nullptr;
    it->pos = 0;
    it->end = 0;
    if (count == 0) return;
    if (start >= 0) {
      it->pos = start;
      it->end = start + count;
      return;
    }
    int* block = blockOf(-start);
    if (block == nullptr) return;
    it->array = nullptr;
    it->end = count;
    it->block = block;
  }

 private:
  // 2n, after the size check of the constructor.
  static int checkedSize(int n);
  int* blockOf(int b) {
    if (b >= extraRefs.length) xvectorFail("xvector::[]", b, extraRefs.length);
    return extraRefs.items[b];
  }
};
