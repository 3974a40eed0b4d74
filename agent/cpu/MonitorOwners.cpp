// Monitor owners from the VM's structures; see MonitorOwners.h.
#include "cpu/MonitorOwners.h"

#include <atomic>
#include <cstdint>

#include "foundation/Clocks.h"
#include "foundation/Logger.h"
#include "foundation/SafeMemory.h"
#include "foundation/VMStructs.h"
#include "startup/AgentGlobals.h"
#include "startup/FaultInjection.h"

namespace {

enum Road { UNDECIDED, OPEN, CLOSED };

std::atomic<int> ourRoad(UNDECIDED);
// A thread's JNIEnv lies inside its VM thread, this far from its start.
uintptr_t ourEnvOffset = 0;
// Bound of the offset (far above the VM thread's size).
const uintptr_t MAX_ENV_OFFSET = 65536;

// The owner field's marker of a monitor being deflated.
const uintptr_t DEFLATING = ~static_cast<uintptr_t>(0);

const void* at(uintptr_t base, int offset) {
  return reinterpret_cast<const void*>(base + static_cast<uintptr_t>(offset));
}

// The calling thread's own VM thread.
uintptr_t vmThreadOf(JNIEnv* jni) { return reinterpret_cast<uintptr_t>(jni) - ourEnvOffset; }

// The object of a local reference of the calling thread: the reference is a
// slot that holds the object's address.
uintptr_t objectOf(jobject reference) {
  uintptr_t slot = reinterpret_cast<uintptr_t>(reference) & ~static_cast<uintptr_t>(7);
  return *reinterpret_cast<const volatile uintptr_t*>(slot);
}

// How long before a blocked thread's report a thread that let go of the
// lock by waiting may have done so and still be the one the block met: the
// JVM's own steps between the failed entry and the report, and a moment of
// scheduling.
const long WAIT_SLACK_NS = 100000;

}  // namespace

ThreadAddressMap* MonitorOwners::ourThreads = new ThreadAddressMap();

void MonitorOwners::decide(JNIEnv* jni) {
  const char* closed = nullptr;
  if (isFaultInjected("VM structures unreadable")) {
    closed = "the VM structures are not readable";
  } else if (!SafeMemory::available()) {
    closed = "the process may not read its memory through the kernel";
  } else if (!VMStructs::initFromLoadedJvm(jni, ourVM)) {
    closed = "the VM structures lack the lock entries";
  } else {
    jthread self = nullptr;
    uintptr_t vmThread = 0;
    if (ourJVMTI != nullptr && ourJVMTI->GetCurrentThread(&self) == JVMTI_ERROR_NONE && self != nullptr) {
      vmThread = static_cast<uintptr_t>(jni->GetLongField(self, VMStructs::_eetop));
      jni->DeleteLocalRef(self);
    }
    uintptr_t env = reinterpret_cast<uintptr_t>(jni);
    if (vmThread == 0 || env < vmThread || env - vmThread >= MAX_ENV_OFFSET ||
        static_cast<uintptr_t>(VMStructs::_thread_pending_monitor_offset) >= MAX_ENV_OFFSET) {
      closed = "the VM thread does not hold its JNI environment";
    } else {
      ourEnvOffset = env - vmThread;
    }
  }
  if (closed == nullptr) {
    Logger::message("monitor owners: read from the JVM's structures");
  } else {
    Logger::message(XStringImpl<char>("monitor owners: looked up by the JVM: ") + closed);
  }
  ourRoad.store(closed == nullptr ? OPEN : CLOSED, std::memory_order_release);
}

void MonitorOwners::onThreadStart(const LockHolder& lock, JNIEnv* jni, jobject thread, int trn) {
  if (ourRoad.load(std::memory_order_acquire) == UNDECIDED) decide(jni);
  if (ourRoad.load(std::memory_order_acquire) != OPEN || thread == nullptr) return;
  uintptr_t vmThread = static_cast<uintptr_t>(jni->GetLongField(thread, VMStructs::_eetop));
  if (vmThread == 0) return;
  // Another thread's VM thread (one found running) may go while it is read.
  uintptr_t stackBase = 0, stackSize = 0;
  if (!SafeMemory::read(at(vmThread, VMStructs::_thread_stack_base_offset), &stackBase,
                        at(vmThread, VMStructs::_thread_stack_size_offset), &stackSize, sizeof(uintptr_t)) ||
      stackSize > stackBase) {
    stackBase = 0;
    stackSize = 0;
  }
  ourThreads->put(lock, trn, vmThread, stackBase - stackSize, stackBase);
}

void MonitorOwners::onThreadEnd(const LockHolder& lock, int trn) { ourThreads->remove(lock, trn); }

void MonitorOwners::forgetThreads(const LockHolder& lock) { ourThreads->clear(lock); }

int MonitorOwners::currentOwner(JNIEnv* jni, jobject monitor, long blockedSince) {
  if (ourRoad.load(std::memory_order_acquire) != OPEN || monitor == nullptr) return 0;
  unsigned long removals = ourThreads->removals();
  // The JVM names the monitor that this thread is about to block on in the
  // thread's own VM thread, and the thread's count in the monitor's
  // contentions keeps the monitor from being deflated until the thread is
  // in: its words can be read as they are, and must be, as a lock held for
  // microseconds changes hands within a system call's time.
  uintptr_t inflated =
      *static_cast<const volatile uintptr_t*>(at(vmThreadOf(jni), VMStructs::_thread_pending_monitor_offset));
  if (inflated == 0) return 0;
  uintptr_t owner = *static_cast<const volatile uintptr_t*>(at(inflated, VMStructs::_monitor_owner_offset));
  uintptr_t named = *static_cast<const volatile uintptr_t*>(at(inflated, VMStructs::_monitor_object_offset));
  if (owner == DEFLATING) return 0;
  // The caller's own local reference: a slot that holds the object's address.
  uintptr_t object = objectOf(monitor);
  if (object == 0) return 0;
  int trn = 0;
  if (owner != 0) {
    trn = ourThreads->find(owner);
  } else {
    trn = ourThreads->lastToWaitOn(object, blockedSince - WAIT_SLACK_NS);
  }
  if (trn == 0 || ourThreads->removals() != removals) return 0;
  // The monitor is the object's: it names the object through a weak handle
  // (or, in older VMs, directly).
  if (named != object) {
    uintptr_t referenced = 0;
    if (named == 0 || !SafeMemory::read(reinterpret_cast<const void*>(named), &referenced, sizeof(referenced)) ||
        referenced != object) {
      return 0;
    }
  }
  return trn;
}

void MonitorOwners::onWaitBegin(JNIEnv* jni, jobject monitor) {
  if (ourRoad.load(std::memory_order_acquire) != OPEN || monitor == nullptr) return;
  ourThreads->setWaiting(vmThreadOf(jni), objectOf(monitor), getTimeNs());
}

void MonitorOwners::onWaitEnd(JNIEnv* jni) {
  if (ourRoad.load(std::memory_order_acquire) != OPEN) return;
  ourThreads->setWaiting(vmThreadOf(jni), 0, 0);
}
