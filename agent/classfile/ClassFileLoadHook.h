// The class-file load hook: every class the JVM loads, redefines or
// retransforms passes here, under ourLock. The decision procedure picks,
// in a fixed order, what a class gets (native wrapping, neutral probe
// callbacks, probes, tracing and allocation calls, the Unsafe patch of the
// runtime class), falls back when the result grows too large, and keeps
// the per-class log lines, statistics and optional dumps.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "foundation/XString.h"
#include "foundation/XVector.h"

struct LoadingClassLoader;

void JNICALL class_file_load_hook_handler(jvmtiEnv* jvmti, JNIEnv* jni, jclass classBeingRedefined, jobject loader,
                                          const char* name, jobject protectionDomain, jint classDataLength,
                                          const unsigned char* classData, jint* newClassDataLength,
                                          unsigned char** newClassData);

// Runs the decision procedure for one class (internal name). The caller
// holds ourLock and has cleared both outputs; they are written only when
// the class gets new bytes (JVMTI memory, owned by the caller afterwards).
// Failures throw KPXRuntimeException. `loading`, when given, is the class's
// defining loader: probes whose class it cannot see are left out.
void classFileLoadHookHandlerImpl(const XStringImpl<char>& className, int length, const unsigned char* bytes,
                                  int* newLength, unsigned char** newBytes, bool wrapNatives,
                                  bool skipTracingAndAllocation, const LoadingClassLoader* loading = nullptr);

// One log line: phase prefix, text, ": ", name.
void logClass(const XStringImpl<char>& name, const char* text);
// Nothing in the live phase, "[<phase>] " otherwise, "[-1] " without JVMTI.
void appendPhasePrefix(XStringImpl<char>& line);
// A JVMTI Allocate copy of the bytes.
unsigned char* copyToJvmtiMemory(const XVector<unsigned char, 10>& bytes);

// The hook's statistics, for the statistics line and the tests.
struct ClassFileLoadHookStats {
  long processed;
  long instrumented;
  long totalNs;
};
ClassFileLoadHookStats getClassFileLoadHookStats();
// Whether the statistics line is due after this many processed classes.
bool isStatisticsLineDue(long processed);
