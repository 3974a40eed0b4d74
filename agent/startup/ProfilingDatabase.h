// What the start-up code needs of the profiling database: creating it at
// load and its session id for the Java side. An attach after a failed one
// finds the failed one's database: everything that kept an id of it (a
// table, row, string, method, frame or thread) starts over with the new one.
#pragma once

#include <jni.h>

#include "foundation/LockHolder.h"

void createProfilingDatabase(int telemetryLimit);
bool profilingDatabaseExists();
long profilingSessionId();

// Back to what a first load finds, before a new database replaces the
// current one; the threads' global references go through jni (may be null).
void forgetProfilingDatabase(const LockHolder& lock, JNIEnv* jni);
