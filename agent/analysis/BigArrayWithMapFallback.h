// A per-object column of small values in compact cells, with a map for the
// values that do not fit. A cell holds value - BIAS; the all-ones cell sends
// the read to the map, where a missing key reads MISSING. The map is only
// added to, so a later value that fits leaves the old entry behind.
#pragma once

#include <new>

#include "foundation/XMap.h"
#include "foundation/XString.h"

template <class Cell, class Value, int BIAS, int MISSING>
class BigArrayWithMapFallback {
 public:
  static constexpr unsigned ALL_ONES = static_cast<Cell>(~static_cast<Cell>(0));

  Cell* data;
  XMap<int, int> map;
  int size;

  BigArrayWithMapFallback(const XStringImpl<char>&, int size) : data(nullptr), map(10), size(size) {
    if (size < 0) throw std::bad_array_new_length();
    data = new Cell[size > 0 ? size : 1]();
  }
  BigArrayWithMapFallback(const BigArrayWithMapFallback&) = delete;
  BigArrayWithMapFallback& operator=(const BigArrayWithMapFallback&) = delete;
  ~BigArrayWithMapFallback() { delete[] data; }

  Value get(int index) const {
    unsigned cell = data[index];
    if (cell != ALL_ONES) return static_cast<Value>(static_cast<int>(cell) + BIAS);
    return map.get(index, MISSING);
  }

  void set(int index, Value value) {
    unsigned cell = static_cast<unsigned>(value) - static_cast<unsigned>(BIAS);
    if (cell < ALL_ONES) {
      data[index] = static_cast<Cell>(cell);
      return;
    }
    data[index] = static_cast<Cell>(ALL_ONES);
    map.put(index, value);
  }

  // "<size> <map entries> (<percent>%)"
  XStringImpl<char> getStatistics() const {
    XStringImpl<char> text;
    text.appendLong(size);
    text.appendChar(' ');
    text.appendLong(map.count);
    text = text + " (";
    text.appendLong(size > 0 ? static_cast<long>(map.count) * 100 / size : 0);
    text = text + "%)";
    return text;
  }
};
