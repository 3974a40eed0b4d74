// Virtual threads; see VirtualThreads.h.
#include "cpu/VirtualThreads.h"

#include <atomic>

#include "cpu/ThreadInfo.h"
#include "foundation/Logger.h"
#include "foundation/XMap.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"

namespace {

const char* const SOURCE = "VirtualThreads";

// Made once the VM runs Java code; never freed.
jclass ourVirtualThreadClass = nullptr;
jclass ourThreadClass = nullptr;
jmethodID ourCurrentCarrierThread = nullptr;
jfieldID ourThreadIdField = nullptr;
std::atomic<bool> ourInitialised{false};

// The platform ThreadInfo of this native thread, valid while the
// generation is the one ThreadInfo::reset last gave out.
thread_local ThreadInfo* tlsPlatformInfo = nullptr;
thread_local int tlsPlatformGeneration = -1;

// Java thread id -> TRN of the live virtual threads with a ThreadInfo; its
// own lock, taken by blocked threads naming owners, by nothing else inside.
XLock ourIdsLock("VirtualThreadIds");
XMap<long, int>* ourIds = new XMap<long, int>(1024);

}  // namespace

bool VirtualThreads::supported() { return (ourCapabilities & CAPABILITY_VIRTUAL_THREADS) != 0; }

void VirtualThreads::init(JNIEnv* jni) {
  if (!supported() || ourInitialised.load(std::memory_order_acquire)) return;
  jclass base = jni->FindClass("java/lang/BaseVirtualThread");
  jclass thread = jni->FindClass("java/lang/Thread");
  if (jni->ExceptionCheck()) jni->ExceptionClear();
  if (base != nullptr) ourVirtualThreadClass = static_cast<jclass>(jni->NewGlobalRef(base));
  if (thread != nullptr) {
    ourThreadClass = static_cast<jclass>(jni->NewGlobalRef(thread));
    ourCurrentCarrierThread = jni->GetStaticMethodID(thread, "currentCarrierThread", "()Ljava/lang/Thread;");
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    ourThreadIdField = jni->GetFieldID(thread, "tid", "J");
    if (jni->ExceptionCheck()) jni->ExceptionClear();
  }
  if (base != nullptr) jni->DeleteLocalRef(base);
  if (thread != nullptr) jni->DeleteLocalRef(thread);
  if (ourVirtualThreadClass == nullptr || ourCurrentCarrierThread == nullptr || ourThreadIdField == nullptr) {
    // Nothing virtual is recorded then: every lookup below says no.
    Logger::message("virtual threads: the JDK's thread classes are not as expected; virtual threads are not recorded");
    ourVirtualThreadClass = nullptr;
  }
  ourInitialised.store(true, std::memory_order_release);
}

ThreadInfo* VirtualThreads::platformThreadInfo(JNIEnv* jni) {
  if (tlsPlatformInfo != nullptr && tlsPlatformGeneration == ThreadInfo::ourGeneration) return tlsPlatformInfo;
  if (ourVirtualThreadClass == nullptr || jni == nullptr || ourJVMTI == nullptr) return nullptr;
  // A thread found running at an attach: its carrier is asked once.
  jobject carrier = jni->CallStaticObjectMethod(ourThreadClass, ourCurrentCarrierThread);
  if (jni->ExceptionCheck()) jni->ExceptionClear();
  void* data = nullptr;
  if (carrier != nullptr && ourJVMTI->GetThreadLocalStorage(carrier, &data) != JVMTI_ERROR_NONE) data = nullptr;
  if (carrier != nullptr) jni->DeleteLocalRef(carrier);
  if (data != nullptr) setPlatformThreadInfo(static_cast<ThreadInfo*>(data));
  return static_cast<ThreadInfo*>(data);
}

void VirtualThreads::setPlatformThreadInfo(ThreadInfo* info) {
  tlsPlatformInfo = info;
  tlsPlatformGeneration = ThreadInfo::ourGeneration;
}

bool VirtualThreads::currentIsVirtual(JNIEnv* jni) {
  if (ourVirtualThreadClass == nullptr || jni == nullptr || ourJVMTI == nullptr) return false;
  jthread current = nullptr;
  if (ourJVMTI->GetCurrentThread(&current) != JVMTI_ERROR_NONE || current == nullptr) return false;
  bool isVirtual = jni->IsInstanceOf(current, ourVirtualThreadClass) == JNI_TRUE;
  jni->DeleteLocalRef(current);
  return isVirtual;
}

long VirtualThreads::threadId(JNIEnv* jni, jobject thread) {
  if (ourThreadIdField == nullptr || thread == nullptr) return 0;
  return static_cast<long>(jni->GetLongField(thread, ourThreadIdField));
}

int VirtualThreads::trnOfId(long javaId) {
  if (javaId == 0 || !supported()) return 0;
  LockHolder lock(&ourIdsLock, "VirtualThreads:find");
  return ourIds->get(javaId, 0);
}

void VirtualThreads::add(const LockHolder&, long javaId, int trn) {
  if (javaId == 0) return;
  LockHolder lock(&ourIdsLock, "VirtualThreads:add");
  ourIds->put(javaId, trn);
}

void VirtualThreads::remove(const LockHolder&, long javaId) {
  LockHolder lock(&ourIdsLock, "VirtualThreads:remove");
  if (!ourIds->containsKey(javaId)) return;
  ourIds->remove(javaId);
  // Removals keep their slots until the map grows: one that forgets as
  // much as it learns is made afresh once it is mostly empty.
  if (ourIds->capacity >= 4096 && ourIds->capacity > 8 * ourIds->count) {
    XMap<long, int>* fresh = new XMap<long, int>(2 * ourIds->count + 1024);
    for (int i = 0; i < ourIds->capacity; i++) {
      if (ourIds->states[i] == xhash::FULL) fresh->put(ourIds->keys[i], ourIds->values[i]);
    }
    delete ourIds;
    ourIds = fresh;
  }
}

void VirtualThreads::forgetAll(const LockHolder&) {
  LockHolder lock(&ourIdsLock, "VirtualThreads:forget");
  ourIds->clearMap();
}
