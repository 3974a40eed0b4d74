// The class-file model's precondition checks: a failed one is logged with
// its place as "assertion failed" (or "assertion failed: value is NULL") and
// raises KPXRuntimeException, which abandons the work on the class.
#pragma once

#include "foundation/Logger.h"

#define CF_CHECK(condition, source)                                         \
  do {                                                                      \
    if (!(condition)) Logger::error("assertion failed", source, __LINE__); \
  } while (0)

#define CF_CHECK_NOT_NULL(pointer, source)                                                \
  do {                                                                                    \
    if ((pointer) == nullptr) Logger::error("assertion failed: value is NULL", source, __LINE__); \
  } while (0)

// Deletes the objects a vector of owned pointers holds and empties it.
template <class V>
void deleteOwned(V& vector) {
  for (int i = 0; i < vector.length; i++) delete vector.items[i];
  vector.clear();
}

// A body whose bytes disagree with the length its header declares (reading
// on would misplace every later field), or a StackMapTable whose expanded
// frames would pass their budget: the class is not read at all.
// ClassFile catches it and marks itself broken; other catchers see the
// agent's usual failure.
class ClassFormatMismatch : public KPXRuntimeException {};

// Logs "Attribute length mismatch: <name> declares <declared> bytes, its body
// has <read>" and throws ClassFormatMismatch.
[[noreturn]] void reportLengthMismatch(const XStringImpl<char>& name, int declared, int read);
