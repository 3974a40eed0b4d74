// Failure report of the agent's vector and the sort of string vectors.
#include "foundation/XVector.h"

#include <cstdlib>

#include "foundation/Logger.h"
#include "foundation/XString.h"

void xvectorFail(const char* operation, int first, int second) {
  XStringImpl<char> message("op=");
  message = message + operation;
  message.appendChar(' ');
  message.appendLong(first);
  message.appendChar(' ');
  message.appendLong(second);
  Logger::error(message, "XVector", 5);
}

template <>
int XVectorSafe<XStringImpl<char> >::qsortCompare(const void* a, const void* b) {
  // Bytes compare as signed values: 0x80 and above sort before ASCII and
  // even before the end of a string.
  const signed char* x = reinterpret_cast<const signed char*>((*static_cast<XStringImpl<char>* const*>(a))->text);
  const signed char* y = reinterpret_cast<const signed char*>((*static_cast<XStringImpl<char>* const*>(b))->text);
  for (;; x++, y++) {
    if (*x != *y) return *x < *y ? -1 : 1;
    if (*x == 0) return 0;
  }
}

template <>
void XVectorSafe<XStringImpl<char> >::sort() {
  if (length < 2) return;
  XStringImpl<char>** order = new XStringImpl<char>*[length];
  for (int i = 0; i < length; i++) order[i] = &items[i];
  qsort(order, length, sizeof(XStringImpl<char>*), qsortCompare);
  try {
    XVectorSafe<XStringImpl<char> > sorted(length);
    for (int i = 0; i < length; i++) sorted.push(*order[i]);
    for (int i = 0; i < length; i++) items[i] = sorted.items[i];
  } catch (...) {
    delete[] order;
    throw;
  }
  delete[] order;
}
