// Which classes must never be retransformed: lambda forms and generated
// lambda classes, which the JVM cannot take back once rewritten, and the
// agent's own runtime classes.
#pragma once

#include <jni.h>

#include "foundation/XString.h"

// True for classes that must never be retransformed (the JDK's logged as such).
bool shouldNeverRetransform(const XStringImpl<char>& fullClassName);

// Whether an interface has code for the load hook to instrument: a default
// or a static method (or may have: one not linked yet). Its static
// initialiser does not count: it has run.
bool interfaceHasCodeToInstrument(jclass interfaceClass);
