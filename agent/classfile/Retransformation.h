// Which classes must never be retransformed: lambda forms and generated
// lambda classes, which the JVM cannot take back once rewritten, and the
// agent's own runtime classes.
#pragma once

#include "foundation/XString.h"

// True for classes that must never be retransformed (the JDK's logged as such).
bool shouldNeverRetransform(const XStringImpl<char>& fullClassName);
