// Shared-memory mutex; see InterProcessMutex.h.
#include "foundation/InterProcessMutex.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>

#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"

namespace {

const int POLL_MS = 100;

// The process's directory under /proc is there as long as it lives.
bool isProcessAlive(int pid) {
  XStringImpl<char> path("/proc/");
  path.appendLong(pid);
  int descriptor = openFileForRead(path);
  if (descriptor < 0) return false;
  close(descriptor);
  return true;
}

}  // namespace

InterProcessMutex::InterProcessMutex(int key) : myWord(nullptr) {
  int id = shmget(key, 4, IPC_CREAT | 0666);
  if (id == -1) return;
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1) || address == nullptr) return;
  myWord = static_cast<int*>(address);
}

bool InterProcessMutex::isValid() const { return myWord != nullptr; }

void InterProcessMutex::lock() {
  if (myWord == nullptr) return;
  std::atomic_ref<int> word(*myWord);
  int self = x_getpid();
  for (;;) {
    int holder = 0;
    if (word.compare_exchange_strong(holder, self)) return;
    x_sleep_ms(POLL_MS);
    // Released or changed hands meanwhile: try again at once.
    if (word.load() != holder) continue;
    if (isProcessAlive(holder)) continue;
    int expected = holder;
    if (word.compare_exchange_strong(expected, self)) return;
  }
}

void InterProcessMutex::unlock() {
  if (myWord == nullptr) return;
  std::atomic_ref<int>(*myWord).store(0);
}

InterProcessMutexHolder::InterProcessMutexHolder(InterProcessMutex* mutex) : myMutex(mutex) {
  if (myMutex == nullptr) Logger::error("assertion failed: value is NULL", "InterProcessMutex", 39);
  myMutex->lock();
}

InterProcessMutexHolder::~InterProcessMutexHolder() { myMutex->unlock(); }
