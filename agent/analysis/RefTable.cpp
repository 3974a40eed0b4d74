#include "analysis/RefTable.h"

#include <cstdlib>
#include <new>

#include "foundation/Logger.h"

int RefTable::checkedSize(int n) {
  if (2L * n + 2 > 2147483646L) {
    XStringImpl<char> text("RefTable is too large, size=");
    text.appendLong(n);
    Logger::error(text, "RefTable", 10);
  }
  // A negative count fails the allocation instead of wrapping.
  return n < 0 ? -1 : 2 * n;
}

RefTable::RefTable(const char* name, int n)
    : startsAndCounts(XStringImpl<char>(name) + "-sc", checkedSize(n)),
      targets(XStringImpl<char>(name) + "-r"),
      totalRefs(0) {
  extraRefs.push(nullptr);
}

RefTable::~RefTable() {
  for (int i = 0; i < extraRefs.length; i++) std::free(extraRefs.items[i]);
}

void RefTable::createRefs(int obj, int refCount) {
  int* entry = startsAndCounts.items + 2 * obj;
  if (static_cast<long>(totalRefs) + refCount > 0x7FFFFFFFL) {
    entry[0] = -extraRefs.length;
    extraRefs.push(nullptr);
    entry[1] = refCount;
    if (extraRefs.length == 2) Logger::message("with extraRefs");
    return;
  }
  entry[0] = totalRefs;
  entry[1] = refCount;
  totalRefs += refCount;
}

void RefTable::setNewRefCount(int obj, int refCount) {
  int* entry = startsAndCounts.items + 2 * obj;
  if (entry[0] < 0) {
    int b = -entry[0];
    if (b < extraRefs.length) {
      std::free(extraRefs.items[b]);
      extraRefs.items[b] = nullptr;
    }
  } else {
    entry[0] = -extraRefs.length;
    extraRefs.push(nullptr);
  }
  entry[1] = refCount;
}

void RefTable::setRef(int obj, int target, int index) {
  int start = startsAndCounts.items[2 * obj];
  if (start >= 0) {
    // In 64 bits: a slot past 2^31 - 1 must fail, not wrap to a low element.
    long element = static_cast<long>(start) + index;
    if (element < 0 || element > 0x7FFFFFFFL) Logger::error("assertion failed", "BigIntArray64", 36);
    targets.set(static_cast<int>(element), target);
    return;
  }
  int b = -start;
  while (extraRefs.length <= b) extraRefs.push(nullptr);
  int* block = extraRefs.items[b];
  if (block == nullptr) {
    int count = startsAndCounts.items[2 * obj + 1];
    if (count <= 0) Logger::error("assertion failed", "XAllocator", 13);
    // calloc leaves the zeros to the kernel: a count read from a damaged
    // file costs address space, not memory, until its slots are stored.
    block = static_cast<int*>(std::calloc(static_cast<size_t>(count), sizeof(int)));
    if (block == nullptr) throw std::bad_alloc();
    extraRefs.items[b] = block;
  }
  block[index] = target;
}
