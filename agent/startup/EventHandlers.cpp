// Class, compiled-code and object-free handlers; see EventHandlers.h.
#include "startup/EventHandlers.h"

#include "cpu/JavaSampling.h"
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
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

thread_local long theObjectFreeEventsHere = 0;

// Counts one object-free delivery for the exit's watch of the VM's posting.
// Once the exit has begun a handler only counts: a batch the VM still posts
// then ends within the call in flight, however many objects it holds and
// however slow the handler's work.
class ObjectFreeDelivery {
 public:
  ObjectFreeDelivery() : myWanted(!ourVmExitBegun.load(std::memory_order_relaxed)) {
    ourObjectFreeEvents.fetch_add(1, std::memory_order_relaxed);
    ourObjectFreeInHandler.fetch_add(1, std::memory_order_acq_rel);
    theObjectFreeEventsHere++;
    // Work that takes long, as a lock held elsewhere or a loaded machine makes it.
    if (myWanted && isFaultInjected("object-free handler is slow")) x_sleep_ms(1);
  }
  ~ObjectFreeDelivery() { ourObjectFreeInHandler.fetch_sub(1, std::memory_order_acq_rel); }
  ObjectFreeDelivery(const ObjectFreeDelivery&) = delete;
  ObjectFreeDelivery& operator=(const ObjectFreeDelivery&) = delete;

  bool wanted() const { return myWanted; }

 private:
  bool myWanted;
};
}  // namespace

void JNICALL class_load_handler(jvmtiEnv*, JNIEnv* jni, jthread, jclass klass) {
  guardCallback(SOURCE, __LINE__, [&] {
    if (ourVmInitCalled.load()) probesOnClassLoad(jni, klass);
  });
}

void JNICALL class_prepare_handler(jvmtiEnv*, JNIEnv* jni, jthread, jclass klass) {
  guardCallback(SOURCE, __LINE__, [&] {
    if ((ourCapabilities & CAPABILITY_ASYNC_SAMPLING) != 0) loadMethodIdsForClass(klass);
    // A class object is an allocation that heap sampling sees by itself.
    if ((ourCapabilities & (CAPABILITY_ALLOCATION | CAPABILITY_HEAP_SAMPLING)) == CAPABILITY_ALLOCATION) {
      kpxInitImpl(jni, klass, nullptr, 0, 0, 0, 0);
    }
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

long objectFreeEventsDeliveredHere() { return theObjectFreeEventsHere; }

void JNICALL object_free_handler(jvmtiEnv*, jlong tag) {
  ObjectFreeDelivery delivery;
  if (tag == 0 || !delivery.wanted()) return;
  guardCallback(SOURCE, __LINE__, [&] {
    if (ourObjectEnumerator != nullptr) ourObjectEnumerator->onObjectFree(static_cast<int>(tag & 0xFFFFFFFFL));
  });
}

void JNICALL object_free_handler_JVMTI_ClassUnload(jvmtiEnv*, jlong tag) {
  ObjectFreeDelivery delivery;
  if (!delivery.wanted()) return;
  guardCallback(SOURCE, __LINE__, [&] { probesOnClassUnload(tag); });
}

void JNICALL object_free_handler_JVMTI_PersistentObjectIDs(jvmtiEnv*, jlong tag) {
  ObjectFreeDelivery delivery;
  if (!delivery.wanted()) return;
  guardCallback(SOURCE, __LINE__, [&] { probesOnObjectFree(tag); });
}

void loadAllMethodIds(JNIEnv* jni) { forEachLoadedClass(jni, loadMethodIdsForClass); }

void loadMethodIdsForClass(jclass klass) {
  jint count = 0;
  jmethodID* methods = nullptr;
  if (ourJVMTI->GetClassMethods(klass, &count, &methods) == JVMTI_ERROR_NONE) deallocate(methods);
}
