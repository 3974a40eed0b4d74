// Clock readers of the agent; see Clocks.h.
#include "foundation/Clocks.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "foundation/Logger.h"

namespace {

const long NS_PER_S = 1000000000L;
const long MAX_EMULATED_STEP_NS = 180L * NS_PER_S;

struct ClockChoice {
  std::atomic<bool> chosen{false};
  std::atomic<int> clockId{0};
  std::atomic<bool> readable{false};
};

ClockChoice ourTimeNsClock;
ClockChoice ourTracingClock;
MonotonicEmulator ourEmulator;
NonDescendingGuard ourTimeGuard;

bool readClock(int clockId, long* ns) {
  struct timespec ts;
  if (clock_gettime(clockId, &ts) != 0) return false;
  *ns = ts.tv_sec * NS_PER_S + ts.tv_nsec;
  return true;
}

long wallClockNs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec * NS_PER_S + tv.tv_usec * 1000L;
}

void choose(ClockChoice& choice) {
  long ignored;
  int id = CLOCK_MONOTONIC_RAW;
  bool readable = readClock(id, &ignored);
  if (!readable) {
    id = CLOCK_MONOTONIC;
    readable = readClock(id, &ignored);
  }
  choice.clockId.store(id, std::memory_order_relaxed);
  choice.readable.store(readable, std::memory_order_relaxed);
  choice.chosen.store(true, std::memory_order_release);
}

// The raw reading, or the emulated one where the raw clock is not monotonic raw.
long readChosen(ClockChoice& choice) {
  if (!choice.chosen.load(std::memory_order_acquire)) choose(choice);
  if (choice.readable.load(std::memory_order_relaxed)) {
    int id = choice.clockId.load(std::memory_order_relaxed);
    struct timespec ts;
    clock_gettime(id, &ts);
    long t = ts.tv_sec * NS_PER_S + ts.tv_nsec;
    return id == CLOCK_MONOTONIC_RAW ? t : ourEmulator.emulateMonotonicTimeNs(t);
  }
  return ourEmulator.emulateMonotonicTimeNs(wallClockNs());
}

long cpuClockNs(clockid_t id, long onFailure) {
  struct timespec ts;
  if (syscall(SYS_clock_gettime, id, &ts) != 0) return onFailure;
  return ts.tv_sec * NS_PER_S + ts.tv_nsec;
}

}  // namespace

long MonotonicEmulator::emulateMonotonicTimeNs(long t) {
  long previous = last.load(std::memory_order_relaxed);
  long result = total.load(std::memory_order_relaxed);
  if (previous != 0) {
    long d = t - previous;
    if (d <= 1) {
      d = 1;
    } else if (d > MAX_EMULATED_STEP_NS) {
      d = MAX_EMULATED_STEP_NS;
    }
    result += d;
    total.store(result, std::memory_order_relaxed);
  }
  last.store(t, std::memory_order_relaxed);
  return result;
}

long NonDescendingGuard::ensureNonDescendingTimeNs(long t) {
  long m = highest.load(std::memory_order_relaxed);
  if (t <= m) return m;
  long found = m;
  if (highest.compare_exchange_strong(found, t)) return t;
  if (found >= m) return found;
  Logger::error("assertion failed", "OsSpecific", 387);
}

long getTimeNs() { return ourTimeGuard.ensureNonDescendingTimeNs(readChosen(ourTimeNsClock)); }

long getTimeNsForTracing() { return readChosen(ourTracingClock); }

XStringImpl<char> getTimeNsInfo() {
  long ignored;
  if (readClock(CLOCK_MONOTONIC_RAW, &ignored)) return "monotonic_raw";
  if (readClock(CLOCK_MONOTONIC, &ignored)) return "monotonic";
  return "warning: non-monotonic";
}

long getCurrentTimeMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec * 1000L + tv.tv_usec / 1000L;
}

long getCurrentThreadCpuTimeNs() { return cpuClockNs(CLOCK_THREAD_CPUTIME_ID, -1); }

long getThreadCpuTimeNs(long tid) {
  clockid_t id = static_cast<clockid_t>((~static_cast<unsigned int>(tid)) * 8U + 4U);
  return cpuClockNs(id, 0);
}

long getThreadRunTimeNs(long tid) {
  clockid_t id = static_cast<clockid_t>((~static_cast<unsigned int>(tid)) * 8U + 6U);
  return cpuClockNs(id, -1);
}

long getCurrentThreadNativeID() { return syscall(SYS_gettid); }

long getProcessCpuTimeNs(bool systemOnly) {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  long systemUs = usage.ru_stime.tv_sec * 1000000L + usage.ru_stime.tv_usec;
  if (systemOnly) return systemUs * 1000L;
  long userUs = usage.ru_utime.tv_sec * 1000000L + usage.ru_utime.tv_usec;
  return (systemUs + userUs) * 1000L;
}

long getSystemCpuTimeNs(bool systemOnly) { return getProcessCpuTimeNs(systemOnly); }

long getOtherProcessCpuTimeNs(int pid) {
  clockid_t id = static_cast<clockid_t>((~static_cast<unsigned int>(pid)) * 8U + 2U);
  return cpuClockNs(id, -1);
}
