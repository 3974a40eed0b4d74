#include "analysis/BigIntArray64.h"

#include <cstdlib>
#include <new>

#include "foundation/Logger.h"

BigIntArray64::BigIntArray64(const XStringImpl<char>&) : defaultValue(0) {}

BigIntArray64::~BigIntArray64() {
  for (int i = 0; i < pages.length; i++) delete[] pages.items[i];
}

int* BigIntArray64::getBufferSlow(int index, bool create) {
  int page = index / PAGE_SIZE;
  while (pages.length <= page) pages.push(nullptr);
  // Negative indexes within the first page's width would read before it, so
  // every negative index is refused, not only those of a negative page.
  if (index < 0) xvectorFail("xvector::get", page, pages.length);
  int* buffer = pages.items[page];
  if (buffer != nullptr || !create) return buffer;
  buffer = new int[PAGE_SIZE];
  for (int i = 0; i < PAGE_SIZE; i++) buffer[i] = defaultValue;
  pages.set(page, buffer);
  return buffer;
}

void BigIntArray64::set(int index, int value) {
  if (index < 0) Logger::error("assertion failed", "BigIntArray64", 36);
  getBuffer(index, true)[index & PAGE_MASK] = value;
}

long BigIntArray64::getLong(int i) {
  // Items past 0x3FFFFFFF wrap to a negative element, which getBuffer refuses.
  int high = static_cast<int>(2u * static_cast<unsigned>(i));
  long value = static_cast<long>(get(high)) << 32;
  return value | static_cast<unsigned>(get(high + 1));
}

void BigIntArray64::setLong(int i, long value) {
  // In 64 bits: item 0x40000000 must not wrap to element 0.
  long element = 2L * i;
  if (element < 0 || element + 1 > 0x7FFFFFFFL) Logger::error("assertion failed", "BigIntArray64", 36);
  set(static_cast<int>(element), static_cast<int>(value >> 32));
  set(static_cast<int>(element + 1), static_cast<int>(value));
}

BigIntArray64Presized::BigIntArray64Presized(const XStringImpl<char>& name, int size) : items(nullptr), size(0) {
  XStringImpl<char> line = XStringImpl<char>("BIA_P=") + name + " size=";
  line.appendLong(size);
  line = line + " (";
  line.appendLong((static_cast<long>(size) * 4) >> 20);
  line = line + " MB)";
  Logger::messageWithStats(line);
  if (size < 0) throw std::bad_array_new_length();
  // calloc leaves large arrays to the kernel's zero pages instead of a fill pass.
  items = static_cast<int*>(std::calloc(size > 0 ? static_cast<size_t>(size) : 1, sizeof(int)));
  if (items == nullptr) throw std::bad_alloc();
  this->size = size;
  try {
    Logger::messageWithStats(XStringImpl<char>("BIA_P=") + name + " done");
  } catch (...) {
    std::free(items);
    throw;
  }
}

BigIntArray64Presized::~BigIntArray64Presized() { std::free(items); }
