#include "cpu/CpuProfilingState.h"

#include "cpu/ThreadInfo.h"

long ourCpuProfilingStartNs = 0;
long ourCpuProfilingStopNs = 0;
long ourLastCpuProfilingMode = 0;
int ourCpuTracingGeneration = 0;
XVector<long, 10> ourAdaptiveTracingMethodTimesNs;
XVector<long, 10> ourAdaptiveTracingMethodInvocationCounts;
volatile bool CpuTracingPseudoLock::ourLocked = false;

void resetCpuTracingState(ThreadInfo* info) {
  info->entryTimes.clear();
  info->tracingFrame = -1;
  info->lastExceptionId = 0;
  info->lastExceptionRecord = 0;
}
