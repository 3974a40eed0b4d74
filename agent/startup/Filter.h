// Method filters in compiled form. The wall-time filters in force decide,
// for every method record, whether its time is measured in wall-clock time
// (flag 0x4), or all methods are (0x100).
#pragma once

#include "foundation/XVector.h"

class DB;
struct MethodRecord;

class Filter {
 public:
  // Wildcard patterns; null matches anything.
  char* classPattern;
  char* methodPattern;
  char* signaturePattern;
  // 1 wall time, 2 exclusive, 3 inclusive.
  int kind;

  // The wall-time filters in force, all of kind 1; owned.
  static XVector<Filter*, 10> ourWallTimeFilters;
  static bool ourAlwaysWallTime;

  bool accept(const MethodRecord* record) const;

  // Recomputes the record's wall-time bits and clears the adaptive-tracing
  // marks; restamps the record when its flags change.
  static void applyFilters(DB* db, MethodRecord* record);
};
