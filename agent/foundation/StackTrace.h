// Native stack traces for the log, from the C library's backtrace and
// backtrace_symbols looked up at run time (once, on first use).
#pragma once

#include "foundation/XString.h"

extern int (*p_backtrace)(void** addresses, int capacity);
extern char** (*p_backtrace_symbols)(void* const* addresses, int count);

void initBacktraceFunctions();
// Appends "\n  <frame>" per frame, innermost first, at most 100 frames.
void appendStackTrace(XStringImpl<char>* text);
