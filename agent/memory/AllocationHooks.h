// Allocation recording as the start-up code and the JVMTI handlers reach
// it: JNI allocation redirection, recording one object, the VMObjectAlloc
// and SampledObjectAlloc callbacks. Stand-ins until allocation recording is
// built.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "foundation/LockHolder.h"

void redirectJniFunctions();
jint kpxInitImpl(JNIEnv* jni, jobject object, jclass klass, jlong counterAddress, jint state, jint classMethodIndex,
                 jint line);
void JNICALL vm_object_alloc_handler(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jclass klass,
                                     jlong size);

class HeapSampling {
 public:
  static void JNICALL sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jclass klass,
                                         jlong size);
};
