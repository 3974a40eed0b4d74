// The JVMTI callbacks of the main environment other than the VM life cycle
// and those the profiling subsystems own, plus the ObjectFree callbacks of
// two extra environments. Each is thin: it decides from the agent's bit
// sets whether the event matters and hands it on. The thread handlers
// create and retire ThreadInfo (ThreadEvents.cpp). Every callback runs in
// the entry guard.
#pragma once

#include <jni.h>
#include <jvmti.h>

void JNICALL threadStart(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);
void JNICALL threadEnd(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);
void JNICALL virtualThreadEnd(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);
void JNICALL class_load_handler(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jclass klass);
void JNICALL class_prepare_handler(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jclass klass);
void JNICALL exception_handler(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jmethodID method, jlocation location,
                               jobject exception, jmethodID catchMethod, jlocation catchLocation);
void JNICALL exception_catch(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jmethodID method, jlocation location,
                             jobject exception);
void JNICALL compiled_method_load(jvmtiEnv* jvmti, jmethodID method, jint codeSize, const void* codeAddress,
                                  jint mapLength, const jvmtiAddrLocationMap* map, const void* compileInfo);
void JNICALL compiled_method_unload(jvmtiEnv* jvmti, jmethodID method, const void* codeAddress);
void JNICALL dynamic_code_generated(jvmtiEnv* jvmti, const char* name, const void* address, jint length);
void JNICALL object_free_handler(jvmtiEnv* jvmti, jlong tag);
void JNICALL object_free_handler_JVMTI_ClassUnload(jvmtiEnv* jvmti, jlong tag);
void JNICALL object_free_handler_JVMTI_PersistentObjectIDs(jvmtiEnv* jvmti, jlong tag);
// Object-free events delivered on the calling thread so far.
long objectFreeEventsDeliveredHere();

// Creates and registers the ThreadInfo of a thread; native ids 0 for a
// thread found alive at attach. A thread registering itself passes its CPU
// time at its start, which its samples count from (-1: unknown).
void threadStartImpl(JNIEnv* jni, jthread thread, jlong nativeId, jlong nativeId2, long startCpuNs);
// Registers every live thread as one found at attach; with onlyUnknown, only
// those without a ThreadInfo (the threads the JVM started before the agent's
// thread events reach them).
void registerRunningThreads(JNIEnv* jni, bool onlyUnknown);
// Forces method ids of all loaded classes, or of one class.
void loadAllMethodIds(JNIEnv* jni);
void loadMethodIdsForClass(jclass klass);
