// CPU-tracing and allocation instrumentation of loading classes: calls of
// the runtime class at method entry, before every return and call, and
// after every object or array creation. A method is rewritten in two
// passes and either installed whole or left as it was; the class driver
// retries a method that does not fit without line calls.
#pragma once

#include "foundation/XString.h"

class ClassFile;
class MethodInfo;

// What the class-file load hook asks for, named so that the two flags
// cannot be swapped at a call site.
struct TracingAllocationRequest {
  bool allocation = false;
  bool tracing = false;
};

// Instruments every eligible method of the class. False at once when
// nothing is requested; otherwise the result of the last method attempted
// (false when none was). *tooLong is set (never cleared) when a method did
// not fit even without line calls; the remaining methods are then left
// alone. Runs under ourLock; failures throw KPXRuntimeException.
bool instrumentForTracingAndAllocation(ClassFile* cf, bool* tooLong, TracingAllocationRequest request);

// Rewrites one method; true when the new code was installed. lineRef -1
// means no line calls.
bool instrumentForTracingAndAllocationImpl(int methodIndex, ClassFile* cf, MethodInfo* m, int entryRef, int exitRef,
                                           int lineRef, int allocRef, bool alloc, bool tracing);
