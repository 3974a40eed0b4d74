// The agent's time sources. getTimeNs never goes backwards, in any thread;
// getTimeNsForTracing reads the same clock without that guard. None of the
// clock readers locks or allocates, so the profiling signal handler may call
// them (getTimeNsInfo excepted).
#pragma once

#include <atomic>

#include "foundation/XString.h"

long getTimeNs();
long getTimeNsForTracing();
// "monotonic_raw", "monotonic" or "warning: non-monotonic".
XStringImpl<char> getTimeNsInfo();
long getCurrentTimeMs();
long getCurrentThreadCpuTimeNs();
long getThreadCpuTimeNs(long tid);
// The scheduler's exact count of the thread's time on a processor, which
// moves whenever the thread ran at all; -1 when it cannot be read.
long getThreadRunTimeNs(long tid);
long getCurrentThreadNativeID();
long getProcessCpuTimeNs(bool systemOnly);
long getSystemCpuTimeNs(bool systemOnly);
long getOtherProcessCpuTimeNs(int pid);

// Monotonic time made from a weaker clock: each reading advances the total
// by at least 1 ns and at most 180 s, whatever the raw clock did.
struct MonotonicEmulator {
  std::atomic<long> last{0};
  std::atomic<long> total{0};

  long emulateMonotonicTimeNs(long t);
};

// The highest value handed out; results never decrease across threads.
struct NonDescendingGuard {
  std::atomic<long> highest{0};

  long ensureNonDescendingTimeNs(long t);
};
