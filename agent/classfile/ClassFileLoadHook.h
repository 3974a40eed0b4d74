// The ClassFileLoadHook callback of the main environment. Until the
// instrumentation is built it leaves every class as loaded.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "foundation/XString.h"

void JNICALL class_file_load_hook_handler(jvmtiEnv* jvmti, JNIEnv* jni, jclass classBeingRedefined, jobject loader,
                                          const char* name, jobject protectionDomain, jint classDataLength,
                                          const unsigned char* classData, jint* newClassDataLength,
                                          unsigned char** newClassData);

// Instruments one class file; the caller holds ourLock. When the class
// changes, *newLength and *newBytes (JVMTI memory, released by the caller
// with deallocate) receive it; otherwise both stay as the caller set them.
void classFileLoadHookHandlerImpl(const XStringImpl<char>& className, int length, const unsigned char* bytes,
                                  int* newLength, unsigned char** newBytes, bool fromLoadHook, bool secondAttempt);
