// Stand-ins of the allocation hooks.
#include "memory/AllocationHooks.h"

#include "foundation/Guard.h"
#include "startup/StandIns.h"

void redirectJniFunctions() { noteStandInCall("redirectJniFunctions"); }

jint kpxInitImpl(JNIEnv*, jobject, jclass, jlong, jint state, jint, jint) {
  noteStandInCall("kpxInitImpl");
  return state;
}

void JNICALL vm_object_alloc_handler(jvmtiEnv*, JNIEnv*, jthread, jobject, jclass, jlong) {
  guardCallback("AllocationHooks", __LINE__, [] { noteStandInCall("vm_object_alloc_handler"); });
}

void JNICALL HeapSampling::sampledObjectAlloc(jvmtiEnv*, JNIEnv*, jthread, jobject, jclass, jlong) {
  guardCallback("AllocationHooks", __LINE__, [] { noteStandInCall("HeapSampling::sampledObjectAlloc"); });
}
