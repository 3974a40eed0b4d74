// The method registry: every distinct method (class, name, parameters,
// return type, source file) gets a stable index in the "method" table.
// Indices come in blocks of 4096: "<<init>>" pseudo methods (one per
// allocated class) and all other methods draw from separate blocks.
// Called under ourLock; lock-free readers use readMethodFlagsNoLock.
#pragma once

#include "foundation/XMap.h"
#include "foundation/XString.h"

class MethodKeyIndex;
extern MethodKeyIndex* ourMethodKey2Index;

class XMethod {
 public:
  // The method's index, created on first use; the database must exist.
  static int getByName(const XStringImpl<char>& className, const XStringImpl<char>& methodName,
                       const XStringImpl<char>& parameters, const XStringImpl<char>& returnType,
                       const XStringImpl<char>& sourceName, bool isNative);

  // Back to the state at library load, for a new database (tests, the
  // attach after a failed one).
  static void reset();
};

// The flags of a method record read without ourLock (tracing natives,
// samplers); 0 for an index that has no record.
int readMethodFlagsNoLock(int methodIndex);
