// The start-up code's view of the profiling database; see
// ProfilingDatabase.h.
#include "startup/ProfilingDatabase.h"

#include "db/DB.h"

void createProfilingDatabase(int telemetryLimit) { DB::createAndInitializeDB(telemetryLimit); }

bool profilingDatabaseExists() { return ourDB != nullptr; }

long profilingSessionId() { return ourDB->sessionId; }
