// Int arrays indexed by object for the snapshot analysis: a paged array whose
// 4 MiB pages appear on first write, a presized zero-filled array, a cursor
// over a run of elements, and a growable list. All held in memory. Element
// indexes are int; a 64-bit item i takes elements 2i (high) and 2i+1 (low).
#pragma once

#include "foundation/XString.h"
#include "foundation/XVector.h"

class BigIntArray64 {
 public:
  static constexpr int PAGE_SHIFT = 20;
  static constexpr int PAGE_SIZE = 1 << PAGE_SHIFT;  // elements
  static constexpr int PAGE_MASK = PAGE_SIZE - 1;

  XVector<int*, 10> pages;
  int defaultValue;

  explicit BigIntArray64(const XStringImpl<char>& name);
  BigIntArray64(const BigIntArray64&) = delete;
  BigIntArray64& operator=(const BigIntArray64&) = delete;
  ~BigIntArray64();

  // The page holding `index`; null for a page never written unless `create`.
  int* getBuffer(int index, bool create) {
    // Fast path of the readers: the page table already covers the page.
    if (index >= 0) {
      int page = index >> PAGE_SHIFT;
      if (page < pages.length && (pages.items[page] != nullptr || !create)) return pages.items[page];
    }
    return getBufferSlow(index, create);
  }

  int get(int index) {
    int* page = getBuffer(index, false);
    return page != nullptr ? page[index & PAGE_MASK] : defaultValue;
  }

  void set(int index, int value);
  long getLong(int i);
  void setLong(int i, long value);

 private:
  int* getBufferSlow(int index, bool create);
};

class BigIntArray64Presized {
 public:
  int* items;
  int size;

  // Logs "BIA_P=<name> size=..." before and "BIA_P=<name> done" after the
  // allocation; a negative size fails with std::bad_array_new_length.
  BigIntArray64Presized(const XStringImpl<char>& name, int size);
  BigIntArray64Presized(const BigIntArray64Presized&) = delete;
  BigIntArray64Presized& operator=(const BigIntArray64Presized&) = delete;
  ~BigIntArray64Presized();

  int& operator[](int index) { return items[index]; }
  int operator[](int index) const { return items[index]; }
};

// Filled by RefTable::initReferenceIterator: paged mode reads `array`, block
// mode reads `block`. The page is fetched once per page, so the inner loops
// of the traversals pay no call per element.
struct BigIntArrayIterator64 {
  BigIntArray64* array;
  int pos;
  int end;
  int* page;
  int posInPage;
  int* block;

  bool hasNext() const { return pos < end; }

  int next() {
    if (block != nullptr) return block[pos++];
    if (posInPage > BigIntArray64::PAGE_MASK) {
      posInPage = pos & BigIntArray64::PAGE_MASK;
      page = array->getBuffer(pos, false);
    }
    int value = page != nullptr ? page[posInPage] : 0;
    pos++;
    posInPage++;
    return value;
  }
};

class BigIntVector64 {
 public:
  BigIntArray64 array;
  int count;

  explicit BigIntVector64(const XStringImpl<char>& name) : array(name), count(0) {}

  void add(int value) {
    array.set(count, value);
    // Past 2^31 - 1 the count turns negative and the next add fails in set.
    count = static_cast<int>(static_cast<unsigned>(count) + 1u);
  }
  int get(int i) { return array.get(i); }
  int size() const { return count; }
  // Pages stay; later adds overwrite them.
  void clear() { count = 0; }
};
