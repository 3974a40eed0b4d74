// What the start-up code needs of the profiling database: creating it at
// load and its session id for the Java side.
#pragma once

void createProfilingDatabase(int telemetryLimit);
bool profilingDatabaseExists();
long profilingSessionId();
