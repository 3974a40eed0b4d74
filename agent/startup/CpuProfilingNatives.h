// Starting and stopping CPU profiling from the Java side (and from the
// start-up options): sampling, tracing and call counting, each of the last
// two switching the runtime class's hooks and instrumenting the classes
// loaded before an attach.
#pragma once

#include <jni.h>

#include "foundation/XString.h"

// One profiler event to the agent log and the "Message" event table.
void writeLogMessage(JNIEnv* env, const XStringImpl<char>& message, const XStringImpl<char>& detail);

// Empty on success, else the reason; `applied` receives the settings text.
XStringImpl<char> startCpuProfilingImpl(JNIEnv* env, long mode, const XStringImpl<char>* settings,
                                        XStringImpl<char>* applied);
