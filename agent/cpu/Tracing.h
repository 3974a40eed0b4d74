// CPU tracing: the runtime natives that instrumented methods call on entry,
// exit and before calls, the thread's stack of open traced frames with their
// entry times, and the playback of the tracing records with its time
// accounting and adaptive exclusion of short, frequent methods.
#pragma once

#include <jni.h>

#include "cpu/Exceptions.h"
#include "foundation/LockHolder.h"

class ThreadInfo;

// Set at tracing start from the Java side's answer (it has Unsafe).
extern bool ourTracingCanSetLineNumbers;

// Whether entries record caller lines.
bool tracingLineNumbersEnabled();
// Asks the Java side to filter the method before it calls native code.
void excludeByAdaptiveTracing(JNIEnv* env, int method);

// The bodies of the three natives; they never fail towards Java.
jlong tracingMethodEntry(JNIEnv* env, int method);
void tracingMethodExit(JNIEnv* env, int method, jlong token);
void tracingMethodLine(JNIEnv* env, int line);

// At a catch of the calling thread (exception events): when an exception
// may have ended traced frames without their exits (a constructor's in its
// super or this call, or exits that had no stack left), those the stack no
// longer holds end now.
void closeTracedFramesEndedAtCatch(JNIEnv* env, ThreadInfo* info, CodeLocation caught);

// The string id of "<init>", set when the instrumentation names a
// constructor; 0 before.
extern int ourConstructorNameId;
// Whether a traced frame of the method may end by an exception without its
// exit: a constructor's super or this call has none.
bool tracedFrameMayEndUnrecorded(int method);

// Adds the running time of every open traced frame to its record and empties
// the entry-time stack; under ourLock.
void resetStackTrace(ThreadInfo* info, bool currentThread);
// Restarts the open frames' timing from now; under ourLock.
void restoreStackTrace(ThreadInfo* info, bool currentThread);
void restoreStackTraceInPlayEvent(ThreadInfo* info, long wallNs, long cpuNs);
// At the end of the calling thread: the traced frames still open (a thread
// that calls System.exit, or frames without exit hooks) end now.
void closeTracedFramesAtThreadEnd(const LockHolder& lock, ThreadInfo* info);
// now - start, or 0 with a (limited) warning when the clock went back.
long getTimeDeltaNs(long nowNs, long startNs, int kind);
// Time-jump warnings logged so far (at most 10).
extern int ourTimeJumpWarnings;

// Tracing debug lines ("debug=tracing"), asked once.
bool isTracingDebug();
