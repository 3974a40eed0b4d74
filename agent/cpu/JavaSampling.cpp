#include "cpu/JavaSampling.h"

#include "cpu/FrameStorage.h"
#include "cpu/ThreadInfo.h"
#include "db/DB.h"
#include "foundation/Clocks.h"
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "foundation/UptimeProvider.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/Filter.h"
#include "startup/JvmtiUtils.h"
#include "startup/SamplingSettings.h"
#include "startup/VmLifecycle.h"

namespace {

const char* const SOURCE = "JavaSampling";
const long MODE_BITS = 0x60000;
const long MODE_ASYNC_CPU = 0x20000;
const long MODE_ASYNC_PERIODIC = 0x40000;
const int MAX_TICK_FRAMES = 10000;
// A longer CPU delta (or a negative one) is not a real sample.
const unsigned long MAX_CPU_DELTA_NS = 100000000000UL;

const char* const UNSAMPLED_THREAD_METHOD = "<Thread ended before its first sample>";

long readStatus() { return __atomic_load_n(&ourStatus, __ATOMIC_ACQUIRE); }

// A GetAllStackTraces answer: its thread references in frames of their
// own, which go with the block.
class StackTraces {
 public:
  explicit StackTraces(JNIEnv* env) : infos(nullptr), count(0), myFrame(env) {}
  ~StackTraces() {
    if (infos != nullptr) ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(infos));
  }
  StackTraces(const StackTraces&) = delete;
  StackTraces& operator=(const StackTraces&) = delete;

  jvmtiError fetch() {
    jvmtiError error = ourJVMTI->GetAllStackTraces(MAX_TICK_FRAMES, &infos, &count);
    if (error == JVMTI_ERROR_NONE) myFrame.hold(infos, count);
    return error;
  }

  jvmtiStackInfo* infos;
  jint count;

 private:
  LocalRefFrame myFrame;
};

template <class Visit>
void forEachThreadInfo(Visit visit) {
  for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
    if (ourAllThreadInfos.states[i] == xhash::FULL) visit(ourAllThreadInfos.values[i]);
  }
}

const int NOT_LOOKED_UP = -1;
const int NONE_OWN = -2;

int rootOf(int frame) {
  int root = frame;
  for (int parent = frame; parent > 0; parent = ourFrameTable->getRecord(parent, true)->parent) root = parent;
  return root;
}

// A carrier's own stack ends in the same bottom method all its life: the one
// below the continuation's entry of a sample that shows a virtual thread on
// it.
void learnCarrierBottom(ThreadInfo* info, int frame) {
  if (!info->carrier || info->carrierBaseMethod != 0) return;
  int entry = XFrameStorage::findContinuationEntry(frame);
  if (entry == 0) return;
  int root = rootOf(frame);
  if (entry != root) info->carrierBaseMethod = XFrameStorage::getMethodOfFrame(root);
}

// Where the sampled thread's own frames begin in the path through the
// frame: the continuation's entry, below which a carrier runs its own code;
// 0 when the whole path is the thread's own; NONE_OWN when none of it is. A
// carrier caught as a virtual thread mounts or unmounts may show that
// virtual thread's top frames alone: a path on a carrier that passes no
// entry and does not end in the carrier's own bottom method.
int ownFramesFrom(const ThreadInfo* info, int frame) {
  int entry = XFrameStorage::findContinuationEntry(frame);
  if (entry != 0 || !info->carrier) return entry;
  return XFrameStorage::getMethodOfFrame(rootOf(frame)) == info->carrierBaseMethod ? 0 : NONE_OWN;
}

}  // namespace

JavaSampling ourJavaSampling;
bool JavaSampling::ourSamplingThreadStarted = false;

bool isSamplerWanted(long status) { return (status & 0x100c) == 0x4 || (status & 0x6002) == 0x2002; }

XStringImpl<char> SyncSampler::start(long, const SamplingSettings&) { return XStringImpl<char>(); }

void SyncSampler::stop() {}

void SyncSampler::doSample(const LockHolder&, JNIEnv* env) {
  long now = getTimeNs();
  StackTraces traces(env);
  jvmtiError error = traces.fetch();
  if (error == JVMTI_ERROR_WRONG_PHASE) {
    // The next sample after the phase change counts no time.
    forEachThreadInfo([](ThreadInfo* info) {
      info->lastSampleCpuTime = 0;
      info->lastSampleWallTime = 0;
    });
    return;
  }
  check_JVMTI_error_impl(error, SOURCE, __LINE__);
  for (int i = 0; i < traces.count; i++) {
    const jvmtiStackInfo& stack = traces.infos[i];
    if ((stack.state & JVMTI_THREAD_STATE_ALIVE) == 0) continue;
    ThreadInfo* info = getThreadInfoJvmti(env, stack.thread);
    // An ending thread has left its Java code: its end sample takes the time.
    if (info == nullptr || info->excluded || info->ending.load()) continue;
    // Nor has a thread without Java frames (starting, or past its run method
    // and not yet at its end) a place for its time: its next sample or its
    // end takes it, and where the thread was seen last stays.
    if (stack.frame_count == 0) continue;
    int frame = XFrameStorage::fillCurrentFrameJVMTIForSampling(env, stack);
    info->lastSampledFrame = frame;
    if ((ourStatus & 0x4) != 0) doThreadSample(info, frame, info->getThreadCpuTimeNs(), now);
  }
}

Sampler* JavaSampling::getSampler(long status) {
  long mode = status & MODE_BITS;
  if (mode == MODE_BITS) Logger::error("assertion failed", SOURCE, __LINE__);
  if (mode == 0) return &syncSampler;
  return &asyncSampler;
}

XStringImpl<char> JavaSampling::startSampler(const LockHolder& lock, JNIEnv* env, long mode,
                                             const XStringImpl<char>* settingsText) {
  if (mode == MODE_ASYNC_CPU) {
    Logger::message("starting sampling: asynchronous, cpu");
  } else if (mode == MODE_ASYNC_PERIODIC) {
    Logger::message("starting sampling: asynchronous, periodic");
  } else if (mode == 0) {
    Logger::message("starting sampling: synchronous");
  } else {
    XStringImpl<char> error("Unknown sampling mode: ");
    error.appendLong(mode);
    return error;
  }
  SamplingSettings settings;
  settings.setFromText(getSamplingSettingsText(settingsText));
  XStringImpl<char> error = getSampler(mode)->start(mode, settings);
  if (error.length != 0) return error;
  if (mode != 0) asyncSampler.mapThreadsWithoutKernelId(lock);
  if (!ourSamplingThreadStarted) {
    jobject thread = createThread(env, "KPXAgent-CpuSampler");
    check_JVMTI_error_impl(ourJVMTI->RunAgentThread(thread, sampler_thread_entry, nullptr, JVMTI_THREAD_MAX_PRIORITY),
                           SOURCE, __LINE__);
    if (env != nullptr && thread != nullptr) env->DeleteLocalRef(thread);
    ourSamplingThreadStarted = true;
  }
  __atomic_store_n(&ourStatus, mode | (ourStatus & ~MODE_BITS), __ATOMIC_RELEASE);
  return XStringImpl<char>();
}

XStringImpl<char> JavaSampling::startSamplerForCpu(const LockHolder& lock, JNIEnv* env, long mode,
                                                   const XStringImpl<char>* settingsText) {
  if (isSamplerWanted(ourStatus)) stopSampler(lock);
  XStringImpl<char> result = startSampler(lock, env, mode, settingsText);
  if (result.length != 0 && isSamplerWanted(ourStatus)) {
    if (startSampler(lock, env, 0, nullptr).length != 0) Logger::error("assertion failed", SOURCE, __LINE__);
  }
  return result;
}

void JavaSampling::startSamplerForAllocations(const LockHolder& lock, JNIEnv* env) {
  if (isSamplerWanted(ourStatus)) return;
  if (startSampler(lock, env, 0, nullptr).length != 0) Logger::error("assertion failed", SOURCE, __LINE__);
}

void JavaSampling::stopSampler(const LockHolder&) {
  Logger::message("stop sampling");
  getSampler(ourStatus)->stop();
  __atomic_store_n(&ourStatus, ourStatus & ~MODE_BITS, __ATOMIC_RELEASE);
}

void JNICALL sampler_thread_entry(jvmtiEnv* jvmti, JNIEnv* jni, void*) {
  if (!guardCallback(SOURCE, __LINE__, [&] {
        if (jvmti != ourJVMTI) Logger::error("assertion failed", SOURCE, __LINE__);
        AsyncSampler::disableForCurrentThread();
      })) {
    return;
  }
  for (;;) {
    if (!isSamplerWanted(readStatus()) || ourVmExitBegun.load()) {
      sleepInAgentThread(100);
      continue;
    }
    if (runSamplerTick(jni)) sleepInAgentThread(__atomic_load_n(&ourSamplingSettings.samplingPeriodMs, __ATOMIC_RELAXED));
  }
}

bool runSamplerTick(JNIEnv* jni) {
  bool ticked = false;
  // A failed tick is reported by the guard; its holder has released the
  // lock, and the next tick runs after the usual pause.
  guardCallback(SOURCE, __LINE__, [&] {
    if (jni->PushLocalFrame(64) != JNI_OK) Logger::error("assertion failed", SOURCE, __LINE__);
    struct LocalFrame {
      JNIEnv* env;
      ~LocalFrame() { env->PopLocalFrame(nullptr); }
    } frame{jni};
    LockHolder lock(&ourLock, "JavaSampling:tick");
    long status = readStatus();
    if (!isSamplerWanted(status) || ourVmExitBegun.load()) return;
    ticked = true;
    ourJavaSampling.getSampler(status)->doSample(lock, jni);
  });
  return ticked;
}

void doThreadSample(ThreadInfo* info, int frame, long cpuNs, long timeNs) {
  bool counting = info->lastSampleWallTime != 0;
  // Taken before the starting point: a signal's sample queued across a
  // restart of profiling, or one that a reader's credit already took in.
  if (counting && timeNs < info->lastSampleWallTime) return;
  // Read before the starting point's, by a signal that raced a reader: the
  // thread's clock never goes back, and the starting point stays.
  if (counting && cpuNs < info->lastSampleCpuTime) cpuNs = info->lastSampleCpuTime;
  long cpuDelta = counting ? cpuNs - info->lastSampleCpuTime : 0;
  long wallDelta = counting ? timeNs - info->lastSampleWallTime : 0;
  info->lastSampleCpuTime = cpuNs;
  info->lastSampleWallTime = timeNs;
  if (frame < 1) return;
  long cpu = static_cast<unsigned long>(cpuDelta) > MAX_CPU_DELTA_NS ? 0 : cpuDelta;
  long wall = wallDelta > cpu ? wallDelta : cpu;
  if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
  learnCarrierBottom(info, frame);
  bool inWallTime = Filter::ourAlwaysWallTime;
  // Where the thread's own frames begin below a virtual thread's, looked up
  // when a wall-time method first asks (NOT_LOOKED_UP until then).
  int carrierFrom = NOT_LOOKED_UP;
  for (int current = frame; current > 0; current = ourFrameTable->getRecord(current, true)->parent) {
    if (current == carrierFrom) carrierFrom = 0;
    if (!inWallTime &&
        (XFrameStorage::getMethodFlags(XFrameStorage::getMethodOfFrame(current)) & METHOD_FLAG_WALL_TIME) != 0) {
      if (carrierFrom == NOT_LOOKED_UP) carrierFrom = ownFramesFrom(info, current);
      // A virtual thread's wait (a sleep) unmounts it, and its carrier runs
      // others meanwhile: the carrier's wall time is not the wait's.
      inWallTime = carrierFrom == 0 || carrierFrom == current;
    }
    CpuProfilingRecord* record = info->getCpuProfilingRecord(current);
    record->timeNs += inWallTime ? wall : cpu;
    record->stamp = ourDB->currentStamp;
  }
}

void doThreadEndSample(const LockHolder&, ThreadInfo* info, long cpuNs, long timeNs) {
  if ((readStatus() & 0x100c) != 0x4 || info->excluded) return;
  // A thread that no sample met keeps its time all the same, in a frame
  // that says so.
  int frame = info->lastSampledFrame > 0
                  ? info->lastSampledFrame
                  : XFrameStorage::getPseudoFrame(&XFrameStorage::ourUnsampledThreadFrame, UNSAMPLED_THREAD_METHOD);
  doThreadSample(info, frame, cpuNs, timeNs);
}

void creditLiveThreads(const LockHolder& lock, JNIEnv* env) {
  long status = readStatus();
  if ((status & 0x100c) != 0x4) return;
  if (isAsyncSamplingActive(status)) ourJavaSampling.asyncSampler.processQueuedSamples(lock, env);
  bool stacksWanted = false;
  forEachThreadInfo([&](ThreadInfo* info) {
    // An ending thread's own end takes its time; without a starting point
    // there is nothing to count from.
    if (info->excluded || info->isPseudoThread() || info->ending.load() || info->lastSampleWallTime == 0) return;
    if (info->lastSampledFrame < 1) {
      stacksWanted = true;
      return;
    }
    long now = getTimeNs();
    jvmtiError error = JVMTI_ERROR_NONE;
    long cpu = info->readThreadCpuTimeNs(&error);
    if (cpu >= 0) doThreadSample(info, info->lastSampledFrame, cpu, now);
  });
  if (!stacksWanted || env == nullptr) return;
  // Threads that no sample met yet (a thread that ran little since its
  // start): their time goes where their stacks are now, as a tick would
  // put it.
  StackTraces traces(env);
  if (traces.fetch() != JVMTI_ERROR_NONE) return;
  for (int i = 0; i < traces.count; i++) {
    const jvmtiStackInfo& stack = traces.infos[i];
    if ((stack.state & JVMTI_THREAD_STATE_ALIVE) == 0 || stack.frame_count == 0) continue;
    ThreadInfo* info = getThreadInfoJvmti(env, stack.thread);
    if (info == nullptr || info->excluded || info->ending.load() || info->lastSampleWallTime == 0 ||
        info->lastSampledFrame > 0) {
      continue;
    }
    long now = getTimeNs();
    jvmtiError error = JVMTI_ERROR_NONE;
    long cpu = info->readThreadCpuTimeNs(&error);
    // Nothing used since: no frame to make.
    if (cpu < 0 || cpu == info->lastSampleCpuTime) continue;
    int frame = XFrameStorage::fillCurrentFrameJVMTIForSampling(env, stack);
    if (frame < 1) continue;
    info->lastSampledFrame = frame;
    doThreadSample(info, frame, cpu, now);
  }
}

void resetSampleStartingPoints(const LockHolder&) {
  forEachThreadInfo([](ThreadInfo* info) {
    // A thread that is just ending must not break off the clearing.
    jvmtiError error = JVMTI_ERROR_NONE;
    long cpu = info->readThreadCpuTimeNs(&error);
    info->lastSampleCpuTime = cpu < 0 ? 0 : cpu;
    info->lastSampleWallTime = cpu < 0 ? 0 : getTimeNs();
  });
}

long doThreadStateSample(ThreadInfo* info, int frame, _ThreadState* state) {
  long cpu = info->getThreadCpuTimeNs();
  state->trn = info->trn;
  state->frame = frame < 0 ? 0 : frame;
  state->cpuTimeNs = cpu;
  long now = ourUptimeProvider.getUptimeNs();
  long used = cpu - info->frozenCpuTime;
  long elapsed = now - info->frozenSinceUptime;
  // At most 1 % of one processor since then: still frozen.
  bool stillFrozen =
      frame == info->frozenFrame && info->frozenSinceUptime != -1 && used >= 0 && elapsed > 0 && elapsed / 100 >= used;
  if (!stillFrozen) {
    info->frozenFrame = frame;
    info->frozenCpuTime = cpu;
    info->frozenSinceUptime = now;
  }
  return now;
}

void sampleThreadStatesJVMTI(const LockHolder&, JNIEnv* env, TelemetryRecord* record) {
  if (ourJVMTI == nullptr || record == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  StackTraces traces(env);
  jvmtiError error = traces.fetch();
  if (error == JVMTI_ERROR_WRONG_PHASE) return;
  check_JVMTI_error_impl(error, SOURCE, __LINE__);
  for (int i = 0; i < traces.count; i++) {
    const jvmtiStackInfo& stack = traces.infos[i];
    if ((stack.state & JVMTI_THREAD_STATE_ALIVE) == 0) continue;
    ThreadInfo* info = getThreadInfoJvmti(env, stack.thread);
    if (info == nullptr) continue;
    if (info->agentThread) {
      info->frozenFrame = -1;
      info->frozenCpuTime = -1;
      info->frozenSinceUptime = -1;
      continue;
    }
    int frame = XFrameStorage::fillCurrentFrameJVMTIForSampling(env, stack);
    _ThreadState state;
    state.state = stack.state;
    doThreadStateSample(info, frame, &state);
    record->threadStates.push(state);
  }
}
