// Agent-wide words and JVM flags; see AgentFlags.h.
#include "startup/AgentFlags.h"

// Constant-initialised: valid before any static constructor reads them.
long ourCapabilities = INITIAL_CAPABILITIES;
long ourStatus = INITIAL_STATUS;

bool ourIsIbm = false;
bool ourIsOpenJ9 = false;
bool ourIsJava9orNewer = false;
bool ourIsJava12orNewer = false;
