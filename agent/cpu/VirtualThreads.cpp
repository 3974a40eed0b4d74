// Virtual threads; see VirtualThreads.h.
#include "cpu/VirtualThreads.h"

#include <atomic>

#include "cpu/Exceptions.h"
#include "cpu/ThreadInfo.h"
#include "cpu/Tracing.h"
#include "foundation/Logger.h"
#include "foundation/PrimeFinder.h"
#include "foundation/XLock.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"

namespace {

// Made once the VM runs Java code; never freed.
jclass ourVirtualThreadClass = nullptr;
jclass ourThreadClass = nullptr;
jmethodID ourCurrentCarrierThread = nullptr;
std::atomic<bool> ourInitialised{false};

// The platform ThreadInfo of this native thread, valid while the
// generation is the one ThreadInfo::reset last gave out.
thread_local ThreadInfo* tlsPlatformInfo = nullptr;
thread_local int tlsPlatformGeneration = -1;

// Ended virtual threads not retired yet, and their number.
std::atomic<ThreadInfo*> ourEnded{nullptr};
std::atomic<int> ourEndedCount{0};
const int RETIRE_AT_ONCE = 256;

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
  }
  if (base != nullptr) jni->DeleteLocalRef(base);
  if (thread != nullptr) jni->DeleteLocalRef(thread);
  if (ourVirtualThreadClass == nullptr || ourCurrentCarrierThread == nullptr) {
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

ThreadInfo* VirtualThreads::start(JNIEnv* jni) {
  jthread thread = nullptr;
  if (ourJVMTI->GetCurrentThread(&thread) != JVMTI_ERROR_NONE || thread == nullptr) return nullptr;
  ThreadInfo* info = ThreadInfo::newVirtual();
  {
    LockHolder lock(&ourLock, "VirtualThreads:start");
    retireEnded(lock);
    if (ourVmDeathCalled.load() || ourJVMTI->SetThreadLocalStorage(thread, info) != JVMTI_ERROR_NONE) {
      delete info;
      info = nullptr;
    } else {
      info->onThreadStart(lock);
    }
  }
  jni->DeleteLocalRef(thread);
  return info;
}

void VirtualThreads::end(jthread thread, ThreadInfo* info) {
  ourJVMTI->SetThreadLocalStorage(thread, nullptr);
  Exceptions::settleAtThreadEnd(info);
  ThreadInfo* head = ourEnded.load(std::memory_order_relaxed);
  do {
    info->nextEnded = head;
  } while (!ourEnded.compare_exchange_weak(head, info, std::memory_order_release, std::memory_order_relaxed));
  // Without new virtual threads to take them along, every so many.
  if (ourEndedCount.fetch_add(1, std::memory_order_relaxed) + 1 >= RETIRE_AT_ONCE) {
    LockHolder lock(&ourLock, "VirtualThreads:end");
    retireEnded(lock);
  }
}

void VirtualThreads::retireEnded(const LockHolder& lock) {
  ThreadInfo* ended = ourEnded.exchange(nullptr, std::memory_order_acquire);
  int retired = 0;
  while (ended != nullptr) {
    ThreadInfo* info = ended;
    ended = info->nextEnded;
    closeTracedFramesAtThreadEnd(lock, info);
    ourAllThreadInfos.remove(info);
    delete info;
    retired++;
  }
  if (retired == 0) return;
  ourEndedCount.fetch_sub(retired, std::memory_order_relaxed);
  // Removals keep their slots until the set grows, and every lookup walks
  // past them: a set that forgets as much as it learns is made afresh.
  XSet<ThreadInfo*>& live = ourAllThreadInfos;
  if (live.free < live.capacity / 4) {
    live.rehash(PrimeFinder::capacityFor(2 * live.count + 128));
    live.free = live.capacity - live.count;
    live.maxFill = PrimeFinder::maxFillFor(live.capacity);
  }
}
