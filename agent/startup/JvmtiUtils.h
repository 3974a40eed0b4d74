// Small wrappers of the JVMTI calls the whole agent needs: error texts and
// the one fatal JVMTI check, JVMTI memory, system properties, class names,
// the ThreadInfo of a Java thread and heap walking. All work on ourJVMTI
// unless an environment is passed; none keeps state or takes a lock.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "foundation/JniUtils.h"
#include "foundation/XString.h"
#include "startup/AgentGlobals.h"

class ThreadInfo;

// Nothing for 0; otherwise "ERROR: JVMTI error <n>:<name> at <file>:<line>"
// through Logger::error, which throws.
void check_JVMTI_error_impl(jvmtiError error, const char* file, int line);
// "<n>:<name>", "<null>" when the JVM names nothing.
XStringImpl<char> getJvmtiErrorName(jvmtiEnv* env, jvmtiError error);

// Sleeps an agent thread as a waiting Java thread: the JVM's exit does not
// wait for it as for a thread running native code (up to 300 ms). A plain
// sleep without a JVM or when the wait cannot be had.
void sleepInAgentThread(int ms);

unsigned char* allocate(jlong size);
void deallocate(void* memory);

// An array that a JVMTI call fills (loaded classes, threads), given back to
// JVMTI on every way out; what its references need is the caller's.
template <class T>
struct JvmtiArray {
  jint count = 0;
  T* items = nullptr;
  JvmtiArray() = default;
  ~JvmtiArray() { releaseJvmtiArray(items); }
  JvmtiArray(const JvmtiArray&) = delete;
  JvmtiArray& operator=(const JvmtiArray&) = delete;
};
// Deallocate without the fatal check: for destructors.
void releaseJvmtiArray(void* memory);

// Calls visit(jclass) for each class the JVM has loaded, dropping each local
// reference after its call; nothing when the JVM cannot list them.
template <class Visit>
void forEachLoadedClass(JNIEnv* jni, Visit visit) {
  JvmtiArray<jclass> classes;
  LocalRefFrame frame(jni);
  if (ourJVMTI->GetLoadedClasses(&classes.count, &classes.items) != JVMTI_ERROR_NONE) return;
  frame.hold(classes.items, classes.count);
  for (jint i = 0; i < classes.count; i++) {
    visit(classes.items[i]);
    frame.drop(i);
  }
}

// Empty for an unknown property.
XStringImpl<char> getSystemProperty(const char* name);
// The class's Java name; on a JVMTI error the fallback when given, else a
// fatal report.
XStringImpl<char> getClassNameJvmti(jclass klass, const char* fallback);
// Null thread: the current one. Null when the thread has no ThreadInfo.
ThreadInfo* getThreadInfoJvmti(JNIEnv* jni, jthread thread);
// The same for the phase the caller has just read, without asking again.
ThreadInfo* getThreadInfoJvmtiInPhase(JNIEnv* jni, jthread thread, jvmtiPhase phase);
// The calling thread's ThreadInfo for a record: as getThreadInfoJvmti, and
// a new one for a virtual thread that has none yet.
ThreadInfo* getRecordingThreadInfo(JNIEnv* jni);
jvmtiError iterateOverHeapEither(jvmtiEnv* env, jvmtiHeapObjectCallback callback, const void* userData);

// "Ljava/lang/String;" -> java.lang.String, "[I" -> int[].
XStringImpl<char> classSignatureToJavaName(const XStringImpl<char>& signature);
