// The ClassFileLoadHook callback of the main environment. Until the
// instrumentation is built it leaves every class as loaded.
#pragma once

#include <jni.h>
#include <jvmti.h>

void JNICALL class_file_load_hook_handler(jvmtiEnv* jvmti, JNIEnv* jni, jclass classBeingRedefined, jobject loader,
                                          const char* name, jobject protectionDomain, jint classDataLength,
                                          const unsigned char* classData, jint* newClassDataLength,
                                          unsigned char** newClassData);
