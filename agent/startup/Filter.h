// Method filters in compiled form: wildcard patterns for the class, the
// method name and the parameter list of "<class>:<method>(<params>)"
// specifications. The wall-time filters in force decide, for every method
// record, whether its time is measured in wall-clock time (flag 0x4), or
// all methods are (0x100).
#pragma once

#include "foundation/XString.h"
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
  bool accept(const XStringImpl<char>& className, const XStringImpl<char>& methodName,
              const XStringImpl<char>& signature) const;

  // Frees a filter made by createFilter with its three texts.
  static void release(Filter* filter);

  // Recomputes the record's wall-time bits and clears the adaptive-tracing
  // marks; restamps the record when its flags change.
  static void applyFilters(DB* db, MethodRecord* record);
  // Replaces the wall-time filters by those of the lines and re-flags every
  // written method record of ourDB. Under ourLock.
  static void reloadFilters(const XVectorSafe<XStringImpl<char> >* specs);
  // Appends an inclusive ("+" line) or exclusive filter per valid line.
  static void createInclusiveAndExclusiveFiltersFromSpec(const XVectorSafe<XStringImpl<char> >* specs,
                                                         XVector<Filter*, 10>* out);
};

// One specification compiled; null (with a warning logged) when invalid.
// A bare class pattern stands for every method of the classes.
Filter* createFilter(const XStringImpl<char>& spec, int kind);
