// A fixed number of zero-filled elements whose checked accesses report
// through xvectorFail like XVector's.
#pragma once

#include <new>

#include "foundation/XVector.h"

template <class T>
class XPresizedVector {
 public:
  T* items;
  int size;

  explicit XPresizedVector(int count) : items(nullptr), size(0) {
    if (count < 0) xvectorFail("p_vector::p_vector", count, -1);
    items = new T[count > 0 ? count : 1]();
    size = count;
  }
  XPresizedVector(const XPresizedVector&) = delete;
  XPresizedVector& operator=(const XPresizedVector&) = delete;
  ~XPresizedVector() { delete[] items; }

  T get(int index) const {
    if (index < 0 || index >= size) xvectorFail("p_vector::get", index, size);
    return items[index];
  }
  void set(int index, T value) {
    if (index < 0 || index >= size) xvectorFail("p_vector::set", index, size);
    items[index] = value;
  }
  T& operator[](int index) {
    if (index < 0 || index >= size) xvectorFail("p_vector::[]", index, size);
    return items[index];
  }
};
