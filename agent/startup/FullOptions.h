// The full option line of an agent start: the agent argument framed by the
// environment variables KPX_STARTUP_OPTIONS_PRE and KPX_STARTUP_OPTIONS_POST,
// so that options can be given to every JVM of an environment.
#pragma once

#include "foundation/XString.h"

// PRE + "," + options + "," + POST without leading and trailing commas.
XStringImpl<char> getFullOptions(const XStringImpl<char>& options);
