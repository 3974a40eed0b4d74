// The CPU profiling natives beside the start and stop (thread flags, the
// allocation settings getters), the agent globals of allocation recording,
// and the handling of the probes in mode Auto that a CPU start or stop needs.
#include "startup/CoreNatives.h"

#include "cpu/AsyncSampler.h"
#include "db/EventTable.h"
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/Logger.h"
#include "probes/Probes.h"
#include "probes/RegistryLock.h"
#include "startup/AgentFlags.h"
#include "startup/CallbackNatives.h"
#include "startup/JvmtiUtils.h"

namespace {

const char* const SOURCE = "CoreNatives";

}  // namespace

AllocationRecordingSettings ourAllocationRecordingSettings = {0, 0};
bool ourAllocationRecordingHasEverStarted = false;

void clearAutoProbeEvents() {
  XStringImpl<char> cleared;
  {
    // Recursive, so whether the caller holds it or not: registrations on
    // other threads append top probes under it.
    LockHolder lock(&ourLock, PROBES_LOCK_PLACE("CoreNatives"));
    for (int i = 0; i < Probes::ourTopProbes.length; i++) {
      TopProbe* probe = Probes::ourTopProbes.items[i];
      if (probe->activityMode != PROBE_ACTIVITY_MODE_AUTO) continue;
      cleared.append(clearEventTablesByIds(probe->eventTableIndexes));
    }
  }
  Logger::message(XStringImpl<char>("Events from Auto probes cleared:\n") + cleared);
}

void retransformAutoProbes(JNIEnv* env) {
  XVector<ProbeDescriptor*, 10> descriptors;
  {
    LockHolder lock(&ourLock, PROBES_LOCK_PLACE("CoreNatives"));
    for (int i = 0; i < Probes::ourTopProbes.length; i++) {
      TopProbe* probe = Probes::ourTopProbes.items[i];
      if (probe->activityMode != PROBE_ACTIVITY_MODE_AUTO) continue;
      for (int k = 0; k < probe->descriptors.length; k++) descriptors.push(probe->descriptors.items[k]);
    }
  }
  if (descriptors.length == 0) {
    Logger::message("No probes with activity mode 'Auto' found - nothing to retransform");
    return;
  }
  // Without ourLock: the hook takes it on other threads during the pass.
  XStringImpl<char> result = Probes::retransformProbes(env, &descriptors);
  if (result.length != 0) Logger::message(result);
}

// Traced methods record their exits by exception themselves: the traced
// stack stays as it is.
extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_onUncaughtException(JNIEnv*, jclass) {}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_excludeThreadFromAsyncSampling(JNIEnv* env,
                                                                                                 jclass) {
  guardNative(env, SOURCE, __LINE__, [] { AsyncSampler::disableForCurrentThread(); });
}

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_runtime_Callback_getAllocationRecordingSettingsRecordEach(JNIEnv*,
                                                                                                          jclass) {
  return ourAllocationRecordingSettings.recordEach;
}

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_runtime_Callback_getAllocationRecordingSettingsSizeLimit(JNIEnv*,
                                                                                                         jclass) {
  return ourAllocationRecordingSettings.sizeLimit;
}
