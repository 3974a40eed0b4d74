// The CPU profiling state that clearing and the table transfer reset or
// report: recording start and stop times, the last mode, the tracing
// generation, the adaptive-tracing arrays and the pseudo lock that makes the
// lock-free tracing hooks serialize on ourLock while data is cleared.
#pragma once

#include "foundation/XVector.h"

class ThreadInfo;

// Uptime ns of the current recording's start (0: never started) and stop
// (0: running).
extern long ourCpuProfilingStartNs;
extern long ourCpuProfilingStopNs;
extern long ourLastCpuProfilingMode;
// Incremented when CPU data is cleared; tracing notices a new generation.
extern int ourCpuTracingGeneration;
extern XVector<long, 10> ourAdaptiveTracingMethodTimesNs;
extern XVector<long, 10> ourAdaptiveTracingMethodInvocationCounts;

class CpuTracingPseudoLock {
 public:
  // While set, the tracing and allocation hooks take ourLock.
  static volatile bool ourLocked;
};

// Sets ourLocked, then waits until no thread's tracing native runs lock-free.
void raiseCpuTracingPseudoLock();

// Raises the pseudo lock for a scope (the caller holds ourLock) and restores
// it on every way out, so that a nested scope (clearing inside a CPU start)
// does not lower it early. Raising it waits for the tracing natives that
// went lock-free before they could see it.
class CpuTracingPseudoLockScope {
 public:
  CpuTracingPseudoLockScope() : myOuter(CpuTracingPseudoLock::ourLocked) { raiseCpuTracingPseudoLock(); }
  ~CpuTracingPseudoLockScope() { __atomic_store_n(&CpuTracingPseudoLock::ourLocked, myOuter, __ATOMIC_SEQ_CST); }
  CpuTracingPseudoLockScope(const CpuTracingPseudoLockScope&) = delete;
  CpuTracingPseudoLockScope& operator=(const CpuTracingPseudoLockScope&) = delete;

 private:
  bool myOuter;
};

// Back to the tracing state of a new ThreadInfo: no traced call open.
void resetCpuTracingState(ThreadInfo* info);
