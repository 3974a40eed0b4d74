// The VM life cycle of the agent: natives registered at VM start, the Java
// side initialised and the requested profiling started at VM init, the
// Java side's exit work at VM death. On attach the load sequence runs
// agentStart, agentInit and onStartProfiling itself.
#pragma once

#include <jni.h>
#include <jvmti.h>

void JNICALL vmStart(jvmtiEnv* jvmti, JNIEnv* jni);
void JNICALL vmInit(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);
void JNICALL vmDeath(jvmtiEnv* jvmti, JNIEnv* jni);
// At the end of the launcher's exit thread, just before the VM posts its
// last object frees and VM death: the sampler stops asking for safepoints
// and the object-free events are switched off once nothing posts them
// (ObjectFreeExit.h), since the exiting thread waits for a running batch of
// them without reaching a safepoint, and the batch's thread stops at one.
void beforeVmExit(JNIEnv* jni, jthread thread);

void agentStart(JNIEnv* jni);
// True when the Java side accepted its initialisation.
bool agentInit(JNIEnv* jni);
void onStartProfiling(JNIEnv* jni);
// After an attach failed past agentStart: the Java side's triggers stopped
// and their capture in flight ended, the detector thread stopped and ended,
// the JVM's JNI functions back. Waits for as long as those run.
void undoAgentInit(JNIEnv* jni);
jobject createThread(JNIEnv* jni, const char* name);
// A static method of the Java side's Core with no result and at most one
// long argument; a Java exception left pending is an assertion failure.
void callCoreVoid(JNIEnv* jni, const char* name, const char* signature, jlong* argument);
void JNICALL detector_thread_entry(jvmtiEnv* jvmti, JNIEnv* jni, void* argument);

// The flags Core.captureSnapshotOnExit gets at VM death, or -1 when it is
// not called.
long exitSnapshotFlags(bool onExitSnapshot, bool onExitMemory, long status);
