// Which classes must never be retransformed: lambda forms and generated
// lambda classes, which the JVM cannot take back once rewritten.
#pragma once

#include "foundation/XString.h"

// True for JDK classes that must never be retransformed (logged as such).
bool shouldNeverRetransform(const XStringImpl<char>& fullClassName);
