// What the tracing, allocation and probe instrumenters share besides the
// code editing itself: the rule that leaves trivial methods alone and the
// "bci" debug messages.
#pragma once

#include "foundation/XString.h"

class MethodInfo;

// True when the method is too trivial to instrument: at most 32 bytes of
// straight-line code without loops, calls, creations, divisions, throws or
// monitors. *reason (when given) gets 0 (skipped), -1 (every method is
// instrumented), -2 (longer than 32 bytes), -3 (backward branch) or the
// opcode that forbids skipping.
bool shouldSkipInstrumentationForTracingAndAllocation(MethodInfo* method, int* reason);

// The debug category "bci", read once.
bool shouldDebugBCI();
// Logs text when shouldDebugBCI.
void verboseMessage(const XStringImpl<char>& text);
