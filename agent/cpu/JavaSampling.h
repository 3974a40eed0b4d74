// The choice of CPU sampler and the agent thread "KPXAgent-CpuSampler" that
// drives it: start, restart and stop under ourLock, and the tick loop that
// runs while CPU sampling or sampled allocation recording wants a sampler.
// The synchronous sampler reads all stacks at once through JVMTI; both
// samplers account their samples through doThreadSample.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "cpu/AsyncSampler.h"
#include "cpu/Sampler.h"
#include "foundation/LockHolder.h"
#include "foundation/XString.h"

class ThreadInfo;
struct TelemetryRecord;
struct _ThreadState;

class SyncSampler : public Sampler {
 public:
  XStringImpl<char> start(long mode, const SamplingSettings& settings) override;
  void stop() override;
  void doSample(const LockHolder& lock, JNIEnv* env) override;
};

class JavaSampling {
 public:
  AsyncSampler asyncSampler;
  SyncSampler syncSampler;

  static bool ourSamplingThreadStarted;

  // The synchronous sampler for mode bits 0, else the asynchronous one.
  Sampler* getSampler(long status);
  // Empty on success, else the reason; the status keeps its bits then.
  XStringImpl<char> startSampler(const LockHolder& lock, JNIEnv* env, long mode, const XStringImpl<char>* settingsText);
  XStringImpl<char> startSamplerForCpu(const LockHolder& lock, JNIEnv* env, long mode,
                                       const XStringImpl<char>* settingsText);
  void startSamplerForAllocations(const LockHolder& lock, JNIEnv* env);
  void stopSampler(const LockHolder& lock);
};

extern JavaSampling ourJavaSampling;

// CPU sampling or sampled allocation recording runs.
bool isSamplerWanted(long status);

// Body of "KPXAgent-CpuSampler": a tick per sampling period while a
// sampler is wanted. A failed tick is reported and the next one runs.
void JNICALL sampler_thread_entry(jvmtiEnv* jvmti, JNIEnv* jni, void* arg);
// One tick of that thread under ourLock, guarded; false when no sampler was
// wanted any more once the lock was held.
bool runSamplerTick(JNIEnv* jni);

// Accounts one sample of a thread: time since its last sample (or since its
// starting point) to every frame of the path, wall time from a wall-time
// method outwards. A sample taken before the starting point counts nothing.
void doThreadSample(ThreadInfo* info, int frame, long cpuNs, long timeNs);
// At a thread's end, while CPU sampling runs: the CPU time since its last
// sample (or its starting point) up to its end (its CPU time and getTimeNs
// then) goes to that sample's frame, or to "<Thread ended before its first
// sample>" when no sample met the thread, as no later sample of the thread
// will take it.
void doThreadEndSample(const LockHolder& lock, ThreadInfo* info, long cpuNs, long timeNs);
// Before a snapshot, a table transfer or a stop of CPU profiling takes the
// figures, while CPU sampling runs: every live thread is credited the CPU
// time it used since its last sample (or its starting point) up to now, as
// its end would be, to that sample's frame, or to where its stack is now
// when no sample met it yet. Queued signal samples are recorded first. Its
// next sample counts from here.
void creditLiveThreads(const LockHolder& lock, JNIEnv* env);
// At a start or clearing of CPU data: every live thread's next sample counts
// from now, not from before (a thread whose CPU time cannot be read gets no
// starting point).
void resetSampleStartingPoints(const LockHolder& lock);
// Fills a telemetry entry and keeps the thread's frozen-state memory;
// returns the uptime in ns.
long doThreadStateSample(ThreadInfo* info, int frame, _ThreadState* state);
// The states of all live threads into the record.
void sampleThreadStatesJVMTI(const LockHolder& lock, JNIEnv* env, TelemetryRecord* record);
