// Allocation recording as the start-up code and the JVMTI handlers reach
// it: JNI allocation redirection, recording one object, the VMObjectAlloc
// and SampledObjectAlloc callbacks, object generations and the
// out-of-memory snapshot detector. Stand-ins until memory profiling is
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

class Generations {
 public:
  static void advanceGeneration(const LockHolder& lock, JNIEnv* jni, const char* description);
};

// Body of the thread "KPXAgent-OomeSnapshotDetector"; returns when done.
void oome_snapshot_detector();
