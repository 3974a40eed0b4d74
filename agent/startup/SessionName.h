// A session is named after the program in the Java VM: the main class's
// simple name or the JAR's name, fixed names for three application servers
// and for the profiler's own front end, else the launcher's file name.
#pragma once

#include "foundation/XString.h"
#include "foundation/XVector.h"

// `ownProcess`: the caller names its own process (start-up options, log).
XStringImpl<char> getSessionNameByCommandLine(const XVectorSafe<XStringImpl<char> >* arguments, bool ownProcess);
