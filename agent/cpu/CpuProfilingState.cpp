#include "cpu/CpuProfilingState.h"

#include <sched.h>

#include "cpu/ThreadInfo.h"
#include "foundation/XSet.h"

long ourCpuProfilingStartNs = 0;
long ourCpuProfilingStopNs = 0;
long ourLastCpuProfilingMode = 0;
int ourCpuTracingGeneration = 0;
XVector<long, 10> ourAdaptiveTracingMethodTimesNs;
XVector<long, 10> ourAdaptiveTracingMethodInvocationCounts;
volatile bool CpuTracingPseudoLock::ourLocked = false;

void raiseCpuTracingPseudoLock() {
  __atomic_store_n(&CpuTracingPseudoLock::ourLocked, true, __ATOMIC_SEQ_CST);
  for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
    if (ourAllThreadInfos.states[i] != xhash::FULL) continue;
    ThreadInfo* info = ourAllThreadInfos.values[i];
    // A lock-free native only appends one record; it never waits for us.
    while (__atomic_load_n(&info->tracingBusy, __ATOMIC_SEQ_CST) != 0) sched_yield();
  }
}

void resetCpuTracingState(ThreadInfo* info) {
  info->entryTimes.clear();
  info->tracingFrame = -1;
  info->lastExceptionId = 0;
  info->lastExceptionRecord = 0;
  info->exceptionExitFrame = -1;
}
