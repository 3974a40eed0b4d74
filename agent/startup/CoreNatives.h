// What the control natives of com.tessaro.runtime.Callback share: the
// allocation recording settings, the clearing and retransformation of the
// probes in mode Auto around a CPU profiling start or stop, and the refusal
// of a mode whose recording is not built yet. Reports go through
// writeLogMessage (CpuProfilingNatives.h).
#pragma once

#include <jni.h>

#include "cpu/ThreadInfo.h"
#include "foundation/XString.h"

struct AllocationRecordingSettings {
  int recordEach;
  int sizeLimit;
};

extern AllocationRecordingSettings ourAllocationRecordingSettings;
extern bool ourAllocationRecordingHasEverStarted;

// Clears the event tables of the probes in mode Auto; the caller holds ourLock.
void clearAutoProbeEvents();
// Retransforms what the probes in mode Auto instrument; without ourLock.
void retransformAutoProbes(JNIEnv* env);

// Visits every ThreadInfo of ourAllThreadInfos; the caller holds ourLock.
template <class Visit>
void forEachLiveThreadInfo(Visit visit) {
  for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
    if (ourAllThreadInfos.states[i] == xhash::FULL) visit(ourAllThreadInfos.values[i]);
  }
}
