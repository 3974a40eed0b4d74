// Which classes must never be retransformed. Stand-in until the
// retransformation rules land: no class is special yet.
#pragma once

#include "foundation/XString.h"

// True for JDK classes that must never be retransformed (logged as such).
bool shouldNeverRetransform(const XStringImpl<char>& fullClassName);
