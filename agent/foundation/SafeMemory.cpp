// Memory reads through the kernel; see SafeMemory.h.
#include "foundation/SafeMemory.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace {

// The process id, asked once (getpid is a system call of its own); a
// forked child asks again.
std::atomic<pid_t> ourPid(0);

void forgetPid() { ourPid.store(0, std::memory_order_relaxed); }

pid_t pid() {
  pid_t known = ourPid.load(std::memory_order_relaxed);
  if (known != 0) return known;
  static const int registered = pthread_atfork(nullptr, nullptr, forgetPid);
  (void)registered;
  known = getpid();
  ourPid.store(known, std::memory_order_relaxed);
  return known;
}

bool readAll(iovec* local, iovec* remote, int count, size_t total) {
  ssize_t copied = process_vm_readv(pid(), local, count, remote, count, 0);
  return copied >= 0 && static_cast<size_t>(copied) == total;
}

}  // namespace

bool SafeMemory::read(const void* from, void* to, size_t bytes) {
  iovec local = {to, bytes};
  iovec remote = {const_cast<void*>(from), bytes};
  return readAll(&local, &remote, 1, bytes);
}

bool SafeMemory::read(const void* from1, void* to1, const void* from2, void* to2, size_t bytes) {
  iovec local[2] = {{to1, bytes}, {to2, bytes}};
  iovec remote[2] = {{const_cast<void*>(from1), bytes}, {const_cast<void*>(from2), bytes}};
  return readAll(local, remote, 2, 2 * bytes);
}

bool SafeMemory::available() {
  static const bool works = [] {
    long here = 0x5afe;
    long copy = 0;
    return read(&here, &copy, sizeof(here)) && copy == here;
  }();
  return works;
}
