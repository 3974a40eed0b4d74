// The JVMTI monitor callbacks of the main environment. Stand-ins until
// monitor profiling is built; their events stay disabled until then.
#pragma once

#include <jni.h>
#include <jvmti.h>

void JNICALL monitorWait(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jlong timeout);
void JNICALL monitorWaited(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jboolean timedOut);
void JNICALL monitorContendedEnter(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object);
void JNICALL monitorContendedEntered(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object);
