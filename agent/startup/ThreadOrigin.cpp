// Where a thread's OS thread came from; see ThreadOrigin.h.
#include "startup/ThreadOrigin.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <atomic>

namespace {

// The JVM's own table, and the copy with the two attach functions wrapped
// that the JavaVM points to once watched.
JNIInvokeInterface_ ourOriginal;
JNIInvokeInterface_ ourWrapped;
std::atomic<bool> ourWatching(false);

// Set while the thread is attached through JNI, and for good in the thread
// that created the JVM.
thread_local bool tlsBegunOutside = false;

// Marks the calling thread for the length of one attach call.
class AttachMark {
 public:
  AttachMark() : myOuter(tlsBegunOutside) { tlsBegunOutside = true; }
  ~AttachMark() { tlsBegunOutside = myOuter; }
  AttachMark(const AttachMark&) = delete;
  AttachMark& operator=(const AttachMark&) = delete;

 private:
  bool myOuter;
};

// Entered from native code: nothing here throws.
jint JNICALL attachCurrentThread(JavaVM* vm, void** env, void* args) {
  AttachMark mark;
  return ourOriginal.AttachCurrentThread(vm, env, args);
}

jint JNICALL attachCurrentThreadAsDaemon(JavaVM* vm, void** env, void* args) {
  AttachMark mark;
  return ourOriginal.AttachCurrentThreadAsDaemon(vm, env, args);
}

// Whether the process may write the word at the address, by its mapping:
// storing into a page made read-only after relocation would end the JVM.
bool isWritable(const void* address) {
  FILE* maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  char* line = nullptr;
  size_t capacity = 0;
  bool writable = false;
  while (getline(&line, &capacity, maps) != -1) {
    unsigned long start = 0;
    unsigned long end = 0;
    char permissions[5] = {};
    if (sscanf(line, "%lx-%lx %4s", &start, &end, permissions) != 3) continue;
    if (at < start || at + sizeof(void*) > end) continue;
    writable = permissions[0] == 'r' && permissions[1] == 'w';
    break;
  }
  free(line);
  fclose(maps);
  return writable;
}

}  // namespace

bool watchThreadOrigins(JavaVM* vm, bool creatingThread) {
  if (vm == nullptr) return false;
  if (vm->functions != &ourWrapped) {
    if (vm->functions == nullptr || !isWritable(&vm->functions)) return false;
    ourOriginal = *vm->functions;
    ourWrapped = ourOriginal;
    ourWrapped.AttachCurrentThread = attachCurrentThread;
    ourWrapped.AttachCurrentThreadAsDaemon = attachCurrentThreadAsDaemon;
    // Native code reads the table at each call: one store, and every call
    // from now on goes through the wrappers.
    __atomic_store_n(&vm->functions, &ourWrapped, __ATOMIC_RELEASE);
    ourWatching.store(true);
  }
  if (creatingThread) tlsBegunOutside = true;
  return true;
}

bool isThreadMadeByTheJvm() { return ourWatching.load() && !tlsBegunOutside; }

void forgetThreadOrigins() { ourWatching.store(false); }
