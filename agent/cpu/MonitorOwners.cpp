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
// Whether an owner the structures do not name may be asked of the JVM: not
// of a JVM whose monitors name owners by id, where the lookup stops every
// thread and walks them all, and crashes while native threads attach and
// detach.
std::atomic<bool> ourJvmAsked(true);
// Java thread ids of the threads, where monitors name owners by them.
jfieldID ourThreadId = nullptr;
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

// Bound of a lock stack's slots read at once (a JVM's has 8).
const int MAX_LOCK_STACK = 64;

bool lockStackReadable() {
  int capacity = VMStructs::_lock_stack_capacity;
  return VMStructs::_thread_lock_stack_offset >= 0 && VMStructs::_lock_stack_top_offset >= 0 && capacity > 0 &&
         capacity <= MAX_LOCK_STACK &&
         VMStructs::_lock_stack_base_offset + capacity * sizeof(uintptr_t) <= 2 * MAX_LOCK_STACK * sizeof(uintptr_t);
}

// Whether the VM thread's lock stack holds the object. The VM thread may
// be going away as it is read.
bool lockStackHolds(uintptr_t vmThread, uintptr_t object) {
  int capacity = VMStructs::_lock_stack_capacity;
  const uintptr_t base = static_cast<uintptr_t>(VMStructs::_lock_stack_base_offset);
  const size_t bytes = base + static_cast<size_t>(capacity) * sizeof(uintptr_t);
  unsigned char stack[2 * MAX_LOCK_STACK * sizeof(uintptr_t)];
  if (!SafeMemory::read(at(vmThread, VMStructs::_thread_lock_stack_offset), stack, bytes)) return false;
  uint32_t top = 0;
  __builtin_memcpy(&top, stack + VMStructs::_lock_stack_top_offset, sizeof(top));
  // The top is an offset from the VM thread's start.
  uintptr_t first = static_cast<uintptr_t>(VMStructs::_thread_lock_stack_offset) + base;
  for (int i = 0; i < capacity && first + i * sizeof(uintptr_t) < top; i++) {
    uintptr_t held = 0;
    __builtin_memcpy(&held, stack + base + i * sizeof(uintptr_t), sizeof(held));
    if (held == object) return true;
  }
  return false;
}

// The thread whose lock stack holds the object: the owner of a lock taken
// the lightweight way, which its monitor calls anonymous.
ThreadAddressMap::Found lockStackHolder(const ThreadAddressMap& threads, uintptr_t object) {
  if (!lockStackReadable()) return ThreadAddressMap::Found();
  return threads.findThread([&](uintptr_t vmThread) { return lockStackHolds(vmThread, object); });
}

// The Java thread id that the VM thread's locks go by now: its own, or
// that of the virtual thread it carries; 0 when not known.
long lockIdOf(uintptr_t vmThread) {
  if (VMStructs::_thread_monitor_owner_id_offset < 0) return 0;
  long id = 0;
  if (!SafeMemory::read(at(vmThread, VMStructs::_thread_monitor_owner_id_offset), &id, sizeof(id))) return 0;
  return id;
}

// The owner of a lock that a platform thread holds in its frames: the
// thread itself, or 0 (unknown) when it carries a virtual thread, whose
// frames they are: a virtual thread has no row, and the carrier is not the
// owner.
int ownerInFrames(const ThreadAddressMap::Found& holder) {
  if (holder.trn == 0 || holder.javaId == 0 || VMStructs::_thread_monitor_owner_id_offset < 0) return holder.trn;
  return lockIdOf(holder.vmThread) == holder.javaId ? holder.trn : 0;
}

// The TRN of the owner that a monitor names by id: a platform thread's (a
// virtual thread's id names none), or that of the thread with a lock
// record on its stack or, anonymous, the lock in its lock stack.
int ownerById(const ThreadAddressMap& threads, uintptr_t inflated, long owner, uintptr_t object) {
  if (owner != VMStructs::_monitor_anonymous_owner) return threads.findByJavaId(owner);
  uintptr_t stackLocker = 0;
  if (VMStructs::_monitor_stack_locker_offset >= 0) {
    stackLocker =
        *static_cast<const volatile uintptr_t*>(at(inflated, VMStructs::_monitor_stack_locker_offset));
  }
  return ownerInFrames(stackLocker != 0 ? threads.findHolder(stackLocker) : lockStackHolder(threads, object));
}

}  // namespace

ThreadAddressMap* MonitorOwners::ourThreads = new ThreadAddressMap();

void MonitorOwners::decide(JNIEnv* jni) {
  const char* closed = nullptr;
  jint version = 0;
  if (ourJVMTI != nullptr) ourJVMTI->GetVersionNumber(&version);
  // Monitors name owners by id from Java 24 on.
  bool ownersById = (version & JVMTI_VERSION_MASK_MAJOR) >> JVMTI_VERSION_SHIFT_MAJOR >= 24;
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
    ownersById = ownersById || VMStructs::_monitor_owner_is_id;
    if (closed == nullptr && VMStructs::_monitor_owner_is_id) {
      jclass threadClass = jni->FindClass("java/lang/Thread");
      if (threadClass != nullptr) ourThreadId = jni->GetFieldID(threadClass, "tid", "J");
      if (jni->ExceptionCheck()) jni->ExceptionClear();
      if (threadClass != nullptr) jni->DeleteLocalRef(threadClass);
      if (ourThreadId == nullptr) closed = "the threads' ids are not readable";
    }
  }
  ourJvmAsked.store(!ownersById, std::memory_order_release);
  if (closed == nullptr) {
    Logger::message("monitor owners: read from the JVM's structures");
  } else if (ownersById) {
    Logger::message(XStringImpl<char>("monitor owners: not known, blocks recorded with owner \"<unknown>\" (the "
                                      "JVM's own lookup stops every thread and can crash this JVM): ") +
                    closed);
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
  long javaId = ourThreadId != nullptr ? static_cast<long>(jni->GetLongField(thread, ourThreadId)) : 0;
  ourThreads->put(lock, trn, vmThread, stackBase - stackSize, stackBase, javaId);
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
  bool byId = VMStructs::_monitor_owner_is_id;
  long ownerId = static_cast<long>(owner);
  if (byId ? ownerId == VMStructs::_monitor_deflater_marker : owner == DEFLATING) return 0;
  // The caller's own local reference: a slot that holds the object's address.
  uintptr_t object = objectOf(monitor);
  if (object == 0) return 0;
  int trn = 0;
  if (byId ? ownerId == VMStructs::_monitor_no_owner : owner == 0) {
    trn = ourThreads->lastToWaitOn(object, blockedSince - WAIT_SLACK_NS);
  } else if (byId) {
    trn = ownerById(*ourThreads, inflated, ownerId, object);
  } else {
    trn = ourThreads->find(owner);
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

bool MonitorOwners::jvmMayBeAsked() { return ourJvmAsked.load(std::memory_order_acquire); }

void MonitorOwners::onWaitBegin(JNIEnv* jni, jobject monitor) {
  if (ourRoad.load(std::memory_order_acquire) != OPEN || monitor == nullptr) return;
  ourThreads->setWaiting(vmThreadOf(jni), objectOf(monitor), getTimeNs());
}

void MonitorOwners::onWaitEnd(JNIEnv* jni) {
  if (ourRoad.load(std::memory_order_acquire) != OPEN) return;
  ourThreads->setWaiting(vmThreadOf(jni), 0, 0);
}
