// Allocation recording as the start-up code and the JVMTI handlers reach
// it: recording one object (AllocationRecording.cpp), the VMObjectAlloc and
// SampledObjectAlloc callbacks, and the JNI allocation redirection
// (JniAllocationWrappers.cpp).
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "foundation/LockHolder.h"

// Installs the JNI wrappers; once, at VM start, with allocation instrumentation.
void redirectJniFunctions();
// Gives the JVM its own JNI functions back (an attach that failed after
// installing the wrappers); nothing when none were installed.
void restoreJniFunctions();

// Records one object by the recording mode and settings. objectClass may be
// null (taken from the object), size 0 (measured), classAllocMethod 0
// (looked up). Returns the node an instrumented site caches for its next
// call. Throws KPXRuntimeException on a broken invariant; entries guard it.
jint kpxInitImpl(JNIEnv* jni, jobject object, jclass objectClass, jlong size, jint cachedNode, jint classAllocMethod,
                 jint line);

void JNICALL vm_object_alloc_handler(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jclass klass,
                                     jlong size);

class HeapSampling {
 public:
  static void JNICALL sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jclass klass,
                                         jlong size);
};

// The method index of the class's "<<init>>" pseudo method, cached as the
// class's tag in ourJVMTI_AllocatorMethod.
int getClassAllocMethod(JNIEnv* jni, jobject object, jclass objectClass);

// The root's children for the pseudo methods "<Objects allocated during JVM
// startup>" and "<Stack trace could not be retrieved>", made on first need.
int ensureVMStartFrame(const LockHolder& lock);
int ensureUnknownAllocatorFrame(const LockHolder& lock);

// The calling thread allocates small arrays of its own, left out of the
// recording, until heap sampling samples one: from then on the JVM samples
// its every object (with a sampling interval of 0). False when that did
// not happen (exact recording stopped, or 64 MiB allocated in vain).
bool reachSamplingPoint(JNIEnv* jni);

// Back to the state at library load, for a new database (tests, the attach after a failed one).
void resetAllocationRecording();
