// Exception profiling as the JVMTI exception handlers reach it. Stand-ins
// until exception recording is built.
#pragma once

#include <jni.h>

#include "foundation/LockHolder.h"

class ThreadInfo;

class Exceptions {
 public:
  static void handleException(const NoLock& noLock, JNIEnv* jni, ThreadInfo* info, jobject exception, bool caught);
  static void handleExceptionCatch(const NoLock& noLock, JNIEnv* jni, ThreadInfo* info, jobject exception);
};
