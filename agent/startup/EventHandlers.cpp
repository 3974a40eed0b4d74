// Class, compiled-code and object-free handlers; see EventHandlers.h.
#include "startup/EventHandlers.h"

#include "cpu/JavaSampling.h"
#include "foundation/Clocks.h"
#include "foundation/Guard.h"
#include "foundation/OsSpecific.h"
#include "memory/AllocationHooks.h"
#include "memory/ObjectEnumerator.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/FaultInjection.h"
#include "startup/JvmtiUtils.h"
#include "startup/ProbeSeam.h"

namespace {
const char* const SOURCE = "EventHandlers";

// Marks one object-free handler for the exit's watch of the VM's posting:
// while one runs, or blocks on a lock, the posting is not over.
class ObjectFreeDelivery {
 public:
  explicit ObjectFreeDelivery(unsigned environment) {
    ourObjectFreeEvents.fetch_add(1, std::memory_order_relaxed);
    ourObjectFreeInHandler.fetch_add(1, std::memory_order_acq_rel);
    if ((ourObjectFreeEnvironments.load(std::memory_order_relaxed) & environment) == 0) {
      ourObjectFreeEnvironments.fetch_or(environment, std::memory_order_relaxed);
    }
    thread_local int kernelId = 0;
    if (kernelId == 0) kernelId = static_cast<int>(getCurrentThreadNativeID());
    // The exiting thread delivers too once it drains: keep the VM's poster.
    if (!ourVmExitBegun.load(std::memory_order_relaxed)) {
      if (ourObjectFreePoster.load(std::memory_order_relaxed) != kernelId) {
        ourObjectFreePoster.store(kernelId, std::memory_order_relaxed);
      }
    } else if (kernelId == ourObjectFreePoster.load(std::memory_order_relaxed) &&
               isFaultInjected("object-free handler stalls at exit")) {
      x_sleep_ms(500);  // as a loaded machine, or a lock held elsewhere, would
    }
  }
  ~ObjectFreeDelivery() { ourObjectFreeInHandler.fetch_sub(1, std::memory_order_acq_rel); }
  ObjectFreeDelivery(const ObjectFreeDelivery&) = delete;
  ObjectFreeDelivery& operator=(const ObjectFreeDelivery&) = delete;
};
}  // namespace

void JNICALL class_load_handler(jvmtiEnv*, JNIEnv*, jthread, jclass) {}

void JNICALL class_prepare_handler(jvmtiEnv*, JNIEnv* jni, jthread, jclass klass) {
  guardCallback(SOURCE, __LINE__, [&] {
    if ((ourCapabilities & CAPABILITY_ASYNC_SAMPLING) != 0) loadMethodIdsForClass(klass);
    if ((ourCapabilities & CAPABILITY_ALLOCATION) != 0) kpxInitImpl(jni, klass, nullptr, 0, 0, 0, 0);
    if (ourVmInitCalled.load()) probesOnClassPrepare(jni, klass);
  });
}

void JNICALL compiled_method_load(jvmtiEnv*, jmethodID method, jint codeSize, const void* codeAddress, jint,
                                  const jvmtiAddrLocationMap*, const void*) {
  guardCallback(SOURCE, __LINE__, [&] { ourJavaSampling.asyncSampler.addJavaMethod(codeAddress, codeSize, method); });
}

void JNICALL compiled_method_unload(jvmtiEnv*, jmethodID method, const void* codeAddress) {
  guardCallback(SOURCE, __LINE__, [&] { ourJavaSampling.asyncSampler.removeJavaMethod(codeAddress, method); });
}

void JNICALL dynamic_code_generated(jvmtiEnv*, const char* name, const void* address, jint length) {
  guardCallback(SOURCE, __LINE__, [&] { ourJavaSampling.asyncSampler.addRuntimeStub(address, length, name); });
}

void JNICALL object_free_handler(jvmtiEnv*, jlong tag) {
  ObjectFreeDelivery delivery(OBJECT_FREE_MAIN);
  if (tag == 0) return;
  guardCallback(SOURCE, __LINE__, [&] {
    if (ourObjectEnumerator != nullptr) ourObjectEnumerator->onObjectFree(static_cast<int>(tag & 0xFFFFFFFFL));
  });
}

void JNICALL object_free_handler_JVMTI_ClassUnload(jvmtiEnv*, jlong tag) {
  ObjectFreeDelivery delivery(OBJECT_FREE_CLASS_UNLOAD);
  guardCallback(SOURCE, __LINE__, [&] { probesOnClassUnload(tag); });
}

void JNICALL object_free_handler_JVMTI_PersistentObjectIDs(jvmtiEnv*, jlong tag) {
  ObjectFreeDelivery delivery(OBJECT_FREE_PERSISTENT_IDS);
  guardCallback(SOURCE, __LINE__, [&] { probesOnObjectFree(tag); });
}

void loadAllMethodIds(JNIEnv* jni) {
  jint count = 0;
  jclass* classes = nullptr;
  if (ourJVMTI->GetLoadedClasses(&count, &classes) != JVMTI_ERROR_NONE) return;
  // Every class came as a local reference of this frame.
  jni->EnsureLocalCapacity(count);
  for (jint i = 0; i < count; i++) {
    loadMethodIdsForClass(classes[i]);
    jni->DeleteLocalRef(classes[i]);
  }
  deallocate(classes);
}

void loadMethodIdsForClass(jclass klass) {
  jint count = 0;
  jmethodID* methods = nullptr;
  if (ourJVMTI->GetClassMethods(klass, &count, &methods) == JVMTI_ERROR_NONE) deallocate(methods);
}
