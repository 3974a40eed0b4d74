// The kinds of the per-thread event records and their lengths in ints
// (kind included). 64-bit values and pointers take two ints, low half
// first; a record's pointer is owned by the record until it is played,
// except for a fixed text, which lives as long as the process.
#pragma once

#include "foundation/XString.h"

enum EventKind : int {
  EVENT_METHOD_ENTER_FULL = 1,
  EVENT_METHOD_ENTER = 2,
  EVENT_METHOD_EXIT = 3,
  EVENT_CREATE_ROW = 4,
  EVENT_CLOSE_ROW = 5,
  EVENT_DELETE_ROW = 6,
  EVENT_SET_INT_COLUMN = 7,
  EVENT_SET_LONG_COLUMN = 8,
  EVENT_SET_STRING_COLUMN = 9,
  EVENT_EXCEPTION = 10,
  EVENT_MONITOR_ENTER_BEGIN = 11,
  EVENT_MONITOR_ENTER_END = 12,
  EVENT_ALLOCATION = 13,
  // As EVENT_SET_STRING_COLUMN, for a text that is never freed: a producer
  // writing the same word into every row allocates nothing per row.
  EVENT_SET_FIXED_STRING_COLUMN = 14,
  // [15, exception id]: the JVM collected the thread's exception object.
  EVENT_EXCEPTION_COLLECTED = 15,
  // [16, TRN]: a virtual thread's later nodes are of that carrier's tree.
  EVENT_CARRIER = 16,
};

// Length of a record of the kind, 0 for an unknown kind.
inline int eventRecordLength(int kind) {
  static const int LENGTHS[] = {0, 7, 6, 5, 6, 7, 3, 5, 6, 6, 5, 6, 5, 4, 6, 2, 2};
  return kind >= 1 && kind <= 16 ? LENGTHS[kind] : 0;
}

inline void putLong(int* slots, long value) {
  slots[0] = static_cast<int>(value & 0xFFFFFFFFL);
  slots[1] = static_cast<int>(static_cast<unsigned long>(value) >> 32);
}

inline long getLong(const int* slots) {
  return static_cast<long>((static_cast<unsigned long>(static_cast<unsigned int>(slots[1])) << 32) |
                           static_cast<unsigned int>(slots[0]));
}

inline void putText(int* slots, XStringImpl<char>* text) { putLong(slots, reinterpret_cast<long>(text)); }

inline XStringImpl<char>* getText(const int* slots) { return reinterpret_cast<XStringImpl<char>*>(getLong(slots)); }
