// Waits of the tests for another thread of this process to reach a state,
// read from /proc, each with a deadline: a fixed sleep proves nothing on a
// loaded machine.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace kpxtest {

inline pid_t currentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether thread `tid` of this process comes to wait on a futex (a lock or
// a condition) within `seconds`.
inline bool threadBlocksOnAFutex(pid_t tid, int seconds = 10) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    long call = -1;
    if (in >> call && call == SYS_futex) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace kpxtest
