// Stand-in of the retransformation rules: no class is special yet.
#include "classfile/Retransformation.h"

bool shouldNeverRetransform(const XStringImpl<char>&) { return false; }
