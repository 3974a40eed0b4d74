// Calls into subsystems that are not built yet land in stand-ins that do
// nothing but note the call: counted, and logged once per name as
// "stand-in reached: <name>" when the debug category "standins" is on, so
// that tests can see the start-up code reach them.
#pragma once

void noteStandInCall(const char* name);
// How often the named stand-in was called in this process.
int standInCallCount(const char* name);
