// The agent's growable array: N elements inline, then a heap array that
// doubles when full. Every index is checked; a bad one is reported through
// xvectorFail (log entry plus KPXRuntimeException), never silently used.
#pragma once

#include <cstring>
#include <new>
#include <type_traits>

// Logs "op=<operation> <first> <second>" through Logger::error; never returns.
[[noreturn]] void xvectorFail(const char* operation, int first, int second);

template <class T, int N>
class XVector {
 public:
  int length;
  int capacity;
  T* items;
  T inlineItems[N];

  XVector() : length(0), capacity(N), items(inlineItems) {}

  explicit XVector(int initialCapacity) : length(0), capacity(N), items(inlineItems) {
    if (initialCapacity <= 0) xvectorFail("xvector::xvector", initialCapacity, -1);
    if (initialCapacity > N) {
      items = new T[initialCapacity];
      capacity = initialCapacity;
    }
  }

  XVector(const T* source, int count) : length(0), capacity(N), items(inlineItems) {
    if (count <= 0) xvectorFail("xvector::xvector", count, -1);
    if (count > N) {
      items = new T[count];
      capacity = count;
    }
    copyElements(items, source, count);
    length = count;
  }

  // Copies would share the heap array; the agent passes vectors by pointer.
  XVector(const XVector&) = delete;
  XVector& operator=(const XVector&) = delete;

  virtual ~XVector() {
    if (items != inlineItems) delete[] items;
  }

  void push(T value) {
    if (length == capacity) grow();
    items[length] = value;
    length++;
  }

  T get(int index) const {
    if (index < 0 || index >= length) xvectorFail("xvector::get", index, length);
    return items[index];
  }

  T& operator[](int index) {
    if (index < 0 || index >= length) xvectorFail("xvector::[]", index, length);
    return items[index];
  }

  const T& operator[](int index) const {
    if (index < 0 || index >= length) xvectorFail("xvector::[]", index, length);
    return items[index];
  }

  void set(int index, T value) {
    if (index < 0 || index >= length) xvectorFail("xvector::set", index, length);
    items[index] = value;
  }

  // Appends count elements, growing exactly as that many pushes would.
  void pushAll(const T* source, int count) {
    for (int done = 0; done < count;) {
      if (length == capacity) grow();
      int chunk = capacity - length < count - done ? capacity - length : count - done;
      copyElements(items + length, source + done, chunk);
      length += chunk;
      done += chunk;
    }
  }

  T pop() {
    if (length < 1) xvectorFail("xvector::pop", length, -1);
    length--;
    return items[length];
  }

  T peek() const {
    if (length < 1) xvectorFail("xvector::peek", length, -1);
    return items[length - 1];
  }

  // Removes [from, to). A range running backwards would grow the length past
  // the capacity, so it is refused like the other bad indices.
  void removeRange(int from, int to) {
    if (to < 0 || to > length) xvectorFail("xvector::removeRange/toIndex", to, length);
    if (from < 0) xvectorFail("xvector::removeRange/fromIndex", from, length);
    if (from > to) xvectorFail("xvector::removeRange/fromIndex", from, to);
    if (from == to) return;
    for (int i = to; i < length; i++) {
      int target = from + (i - to);
      if constexpr (std::is_trivially_copyable_v<T>) {
        items[target] = items[i];
      } else {
        if (target != i) items[target] = items[i];
      }
    }
    length -= to - from;
  }

  void clear() { length = 0; }

 private:
  static void copyElements(T* target, const T* source, int count) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (count > 0) std::memcpy(static_cast<void*>(target), source, sizeof(T) * count);
    } else {
      for (int i = 0; i < count; i++) target[i] = source[i];
    }
  }

  void grow() {
    // The doubled capacity no longer fits an int.
    if (length >= (1 << 30)) throw std::bad_alloc();
    int newCapacity = length * 2;
    T* newItems = new T[newCapacity];
    copyElements(newItems, items, length);
    if (items != inlineItems) delete[] items;
    items = newItems;
    capacity = newCapacity;
  }
};

// A vector with the default inline size, a set of its own and, for strings,
// sort.
template <class T>
class XVectorSafe : public XVector<T, 10> {
 public:
  using XVector<T, 10>::XVector;

  ~XVectorSafe() override = default;

  // Checked on both sides: a negative index would write before the array.
  void set(int index, T value) {
    if (index < 0 || index >= this->length) xvectorFail("xvectorsafe::set", index, this->length);
    this->items[index] = value;
  }

  // Only for strings: ascending order of the bytes as signed values.
  void sort();

  static int qsortCompare(const void* a, const void* b);
};
