// Synchronous sampling: choosing and starting samplers, the tick over all
// threads, accounting one sample, thread states with their frozen-state
// memory, and a tick that fails.
#include <thread>

#include "agent/cpu/tests/CpuTestSupport.h"
#include "db/Clearing.h"
#include "foundation/Clocks.h"
#include "foundation/UptimeProvider.h"
#include "startup/SamplingSettings.h"

namespace kpxtest {
namespace {

class JavaSamplingTest : public CpuTest {
 protected:
  std::vector<ThreadInfo*> made;

  void TearDown() override {
    for (ThreadInfo* info : made) {
      ourAllThreadInfos.remove(info);
      delete info;
    }
    CpuTest::TearDown();
  }

  // A thread known to the fake JVM and to the agent.
  ThreadInfo* javaThread(FakeThread* thread) {
    ThreadInfo* info = new ThreadInfo(XStringImpl<char>(thread->name.c_str()), XStringImpl<char>(""), 0, 0,
                                      FakeJvmtiEnv::refOf(thread), false);
    thread->localStorage = info;
    made.push_back(info);
    LockHolder lock(&ourLock, "JavaSamplingTest:1");
    info->onThreadStart(lock);
    return info;
  }

  long timeOf(ThreadInfo* info, int frame) {
    int index = db()->threadFrameIndex->getTFI(info->tfiIndex, frame, false);
    if (index < 0) return -1;
    CpuProfilingRecord* row = db()->cpuProfilingTable->getRecord(index, false);
    return row == nullptr ? -1 : row->timeNs;
  }
};

TEST_F(JavaSamplingTest, AccountingOneSample) {
  ThreadInfo info(XStringImpl<char>("w"), XStringImpl<char>(""), 1, 1, nullptr, false);
  int a = method("p.A", "a");
  int w = method("p.W", "w", METHOD_FLAG_WALL_TIME);
  int b = method("p.B", "b");
  int fa = XFrameStorage::getChild(0, a, 0);
  int fw = XFrameStorage::getChild(fa, w, 1);
  int fb = XFrameStorage::getChild(fw, b, 2);
  const long s = 1000000000L;

  // The thread starts now: its first sample counts from there.
  long started = info.lastSampleWallTime;
  ASSERT_GT(started, 0);
  doThreadSample(&info, fb, 10 * s, started + 100 * s);
  EXPECT_EQ(timeOf(&info, fb), 10 * s);
  EXPECT_EQ(timeOf(&info, fw), 100 * s);
  EXPECT_EQ(info.lastSampleCpuTime, 10 * s);
  EXPECT_EQ(info.lastSampleWallTime, started + 100 * s);

  struct Case {
    const char* what;
    long cpu;
    long wall;
    long inB;      // added to B
    long inWAndA;  // added to W and A
  };
  const Case cases[] = {
      {"cpu below wall: callers of W get the wall time", 2 * s, 5 * s, 2 * s, 5 * s},
      {"cpu above wall: never less than a callee", 3 * s, 1 * s, 3 * s, 3 * s},
      {"over 100 s of CPU counts as 0", 101 * s, 4 * s, 0, 4 * s},
      {"negative CPU counts as 0", -1 * s, 2 * s, 0, 2 * s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    long beforeB = timeOf(&info, fb), beforeW = timeOf(&info, fw), beforeA = timeOf(&info, fa);
    doThreadSample(&info, fb, info.lastSampleCpuTime + c.cpu, info.lastSampleWallTime + c.wall);
    EXPECT_EQ(timeOf(&info, fb) - beforeB, c.inB);
    EXPECT_EQ(timeOf(&info, fw) - beforeW, c.inWAndA);
    EXPECT_EQ(timeOf(&info, fa) - beforeA, c.inWAndA);
  }

  long before = timeOf(&info, fb);
  db()->currentStamp = 42;
  doThreadSample(&info, 0, 500 * s, started + 600 * s);
  EXPECT_EQ(timeOf(&info, fb), before) << "frame 0 changes only the last-sample values";
  EXPECT_EQ(info.lastSampleCpuTime, 500 * s);
  Filter::ourAlwaysWallTime = true;
  doThreadSample(&info, fb, 501 * s, started + 610 * s);
  EXPECT_EQ(timeOf(&info, fb) - before, 10 * s) << "all methods in wall time";
  EXPECT_EQ(db()->cpuProfilingTable->getRecord(db()->threadFrameIndex->getTFI(info.tfiIndex, fb, false), false)->stamp,
            42);
}

// A carrier's stack holds the mounted virtual thread's frames above the
// continuation's entry; one taken while the virtual thread mounts or
// unmounts may hold those alone: from the bottom of the continuation (the
// asynchronous samplers), or just its top frames (the JVM's stack walk).
// A wall-time method there (a sleep, which unmounts the virtual thread
// while its carrier runs others) counts the carrier's CPU; a platform
// thread's, or one of the carrier's own frames, still gives its callers the
// wall time. The carrier's own stack is told by its bottom method, learnt
// from a sample that showed a virtual thread on it.
TEST_F(JavaSamplingTest, WallTimeMethodsOfAVirtualThreadCountItsCarriersCpu) {
  FakeClass* lang = fake.addClass("Ljava/lang/Thread;", "Thread.java");
  FakeClass* vm = fake.addClass("Ljdk/internal/vm/Continuation;", "Continuation.java");
  FakeClass* server = fake.addClass("Lp/Server;", "Server.java");
  auto registered = [&](FakeClass* klass, const char* name, const char* signature, int flags) {
    int index = XFrameStorage::getMethodById(fake.jni(), FakeJvmtiEnv::idOf(fake.addMethod(klass, name, signature)));
    ourMethodTable->getRecord(index, false)->flags |= flags;
    return index;
  };
  int sleep = registered(lang, "sleep", "(J)V", METHOD_FLAG_WALL_TIME);
  int serve = registered(server, "serve", "(I)V", 0);
  int entry = registered(vm, "enterSpecial", "(Ljdk/internal/vm/Continuation;ZZ)V", 0);
  int bottom = registered(vm, "enter", "(Ljdk/internal/vm/Continuation;Z)V", 0);
  int timed = registered(server, "runCarrier", "()V", METHOD_FLAG_WALL_TIME);
  int run = registered(lang, "run", "()V", 0);
  const long ms = 1000000;
  using Path = std::vector<int>;  // root first
  const struct {
    const char* what;
    bool carrier;
    std::vector<Path> earlier;  // sampled before, on the same thread
    Path path;
    size_t wallFrames;  // from the root, those given the wall time
  } cases[] = {
      {"a virtual thread's sleep", true, {}, {run, entry, serve, sleep}, 0},
      {"a virtual thread's sleep as it unmounts", true, {}, {bottom, serve, sleep}, 0},
      {"a virtual thread's top frames alone", true, {{run, entry, serve}}, {serve, sleep}, 0},
      {"a virtual thread's top frames before any sample showed its carrier's", true, {}, {serve, sleep}, 0},
      {"the carrier's own wall-time method", true, {}, {run, timed, entry, serve, sleep}, 2},
      {"the carrier's own wall-time method between virtual threads", true, {{run, entry, serve}}, {run, timed}, 2},
      {"a platform thread's sleep", false, {}, {run, serve, sleep}, 3},
      {"a platform thread's wall-time method at the bottom of its stack", false, {}, {serve, sleep}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ThreadInfo info(XStringImpl<char>("worker"), XStringImpl<char>(""), 1, 1, nullptr, false);
    info.carrier = c.carrier;
    auto frames = [](const Path& path) {
      std::vector<int> result;
      for (int method : path) result.push_back(XFrameStorage::getChild(result.empty() ? 0 : result.back(), method, 0));
      return result;
    };
    for (const Path& path : c.earlier) {
      doThreadSample(&info, frames(path).back(), info.lastSampleCpuTime + ms, info.lastSampleWallTime + ms);
    }
    std::vector<int> sampled = frames(c.path);
    std::vector<long> before;
    for (int f : sampled) before.push_back(std::max(timeOf(&info, f), 0L));
    doThreadSample(&info, sampled.back(), info.lastSampleCpuTime + 2 * ms, info.lastSampleWallTime + 5 * ms);
    for (size_t i = 0; i < sampled.size(); i++) {
      EXPECT_EQ(timeOf(&info, sampled[i]) - before[i], i < c.wallFrames ? 5 * ms : 2 * ms) << "frame " << i;
    }
  }
}

// Where a thread's first sample counts from: its start, or the start (or
// clearing) of CPU profiling when the thread is older; a thread found
// without its start (at an attach) only from that first sample. A sample
// taken before the starting point (one queued across a restart) counts
// nothing.
TEST_F(JavaSamplingTest, FirstSampleCountsFromTheStartingPoint) {
  const long ms = 1000000;
  int f = XFrameStorage::getChild(0, method("p.Work", "run"), 0);
  const struct {
    const char* what;
    long nativeId;  // 0: found without its start
    bool cleared;   // CPU data cleared (profiling started) at 40 ms of CPU
    long credited;  // by a first sample at 70 ms of CPU
  } cases[] = {
      {"starts under the agent", 77, false, 70 * ms},
      {"older than profiling", 0, true, 30 * ms},
      {"found at an attach", 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeThread* thread = fake.addThread(c.what);
    thread->cpuNs = 40 * ms;
    ThreadInfo* info = new ThreadInfo(XStringImpl<char>(c.what), XStringImpl<char>(""), c.nativeId, c.nativeId,
                                      c.nativeId == 0 ? FakeJvmtiEnv::refOf(thread) : nullptr, false);
    made.push_back(info);
    LockHolder lock(&ourLock, "JavaSamplingTest:5");
    info->onThreadStart(lock);
    if (c.cleared) clearCpuDataImpl(lock);
    doThreadSample(info, f, 70 * ms, getTimeNs());
    EXPECT_EQ(timeOf(info, f), c.credited);
    EXPECT_EQ(info->lastSampleCpuTime, 70 * ms);
  }

  ThreadInfo* older = made[1];
  LockHolder lock(&ourLock, "JavaSamplingTest:6");
  clearCpuDataImpl(lock);
  long point = older->lastSampleWallTime;
  EXPECT_EQ(older->lastSampleCpuTime, 40 * ms) << "its CPU time at the clearing";
  long before = timeOf(older, f);
  doThreadSample(older, f, 20 * ms, point - 1);
  EXPECT_EQ(timeOf(older, f), before) << "a sample from before the clearing";
  EXPECT_EQ(older->lastSampleWallTime, point);
  EXPECT_EQ(older->lastSampleCpuTime, 40 * ms);
}

// A thread's end credits the CPU time since its last sample (or its
// starting point) while CPU sampling runs: to the frame of
// that sample, or, when no sample met the thread, to one pseudo frame under
// the root that says so.
TEST_F(JavaSamplingTest, TheEndCreditsAThreadThatNoSampleMet) {
  const long ms = 1000000;
  int work = XFrameStorage::getChild(0, method("p.Work", "run"), 0);
  const struct {
    const char* what;
    long status;
    const char* name;
    int lastSampledFrame;  // -2: the Work frame
    bool startingPoint;
    bool toWork;
    bool toUnsampled;
  } cases[] = {
      {"met by a sample", 0x4, "worker", -2, true, true, false},
      {"met by none", 0x4, "worker", -1, true, false, true},
      {"met by none, signals", 0x20004, "worker", -1, true, false, true},
      {"met by one that found no Java frame", 0x4, "worker", 0, true, false, true},
      {"without a starting point", 0x4, "worker", -1, false, false, false},
      {"tracing", 0xc, "worker", -1, true, false, false},
      {"an agent thread", 0x4, "KPXAgent-CpuSampler", -1, true, false, false},
  };
  long status = ourStatus;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ourStatus = (status & ~0x7100cL) | c.status;
    ThreadInfo* info = new ThreadInfo(XStringImpl<char>(c.name), XStringImpl<char>(""), 77, 77, nullptr, false);
    made.push_back(info);
    LockHolder lock(&ourLock, "JavaSamplingTest:7");
    info->onThreadStart(lock);
    info->lastSampledFrame = c.lastSampledFrame == -2 ? work : c.lastSampledFrame;
    // Its starting point, 20 ms of its CPU time before its end.
    info->lastSampleCpuTime = 100 * ms;
    if (!c.startingPoint) info->lastSampleWallTime = 0;
    int unsampledBefore = XFrameStorage::ourUnsampledThreadFrame;
    doThreadEndSample(lock, info, 120 * ms, getTimeNs());
    int unsampled = XFrameStorage::ourUnsampledThreadFrame;
    long inWork = timeOf(info, work);
    long inUnsampled = unsampled < 1 ? -1 : timeOf(info, unsampled);
    if (c.toWork) {
      EXPECT_EQ(inWork, 20 * ms);
    } else {
      EXPECT_LE(inWork, 0);
    }
    if (c.toUnsampled) {
      ASSERT_GT(unsampled, 0);
      EXPECT_EQ(inUnsampled, 20 * ms);
      if (unsampledBefore != -1) {
        EXPECT_EQ(unsampled, unsampledBefore) << "one frame for every such thread";
      }
      EXPECT_EQ(frame(unsampled)->parent, 0);
      MethodRecord* pseudo = ourMethodTable->getRecord(XFrameStorage::getMethodOfFrame(unsampled), false);
      EXPECT_EQ(textOf(pseudo->methodName), "<Thread ended before its first sample>");
    } else {
      EXPECT_LE(inUnsampled, 0);
    }
  }
  ourStatus = status;
}

// Before a reader takes the figures, each live thread is credited what it
// used since its last sample (or starting point): to that sample's frame,
// or where its stack is when no sample met it. A sample taken before the
// reading adds nothing more, the next one counts from the reading.
TEST_F(JavaSamplingTest, TheLiveThreadsAreCreditedUpToTheReading) {
  const long ms = 1000000;
  FakeClass* klass = fake.addClass("LService;", "Service.java");
  FakeMethod* run = fake.addMethod(klass, "run", "()V", {{0, 7}});
  FakeMethod* poll = fake.addMethod(klass, "poll", "()V", {{0, 3}});
  int work = XFrameStorage::getChild(0, method("p.Work", "run"), 0);
  const struct {
    const char* what;
    long status;
    const char* name;
    bool sampled;  // a sample met it, in the Work frame
    bool stack;    // Java frames on its stack
    bool startingPoint;
    bool ending;
    long credited;  // up to the reading
  } cases[] = {
      {"met by a sample", 0x4, "housekeeper", true, true, true, false, 20 * ms},
      {"met by a signal's sample", 0x20004, "housekeeper", true, true, true, false, 20 * ms},
      {"met by none: where it is now", 0x4, "reaper", false, true, true, false, 20 * ms},
      {"met by none, without Java frames", 0x4, "starting", false, false, true, false, 0},
      {"without a starting point", 0x4, "found", true, true, false, false, 0},
      {"in its end handling", 0x4, "leaving", true, true, true, true, 0},
      {"tracing", 0xc, "traced", true, true, true, false, 0},
      {"an agent thread", 0x4, "KPXAgent-CpuSampler", true, true, true, false, 0},
  };
  long status = ourStatus;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ourStatus = (status & ~0x7100cL) | c.status;
    FakeThread* thread = fake.addThread(c.name);
    if (c.stack) thread->stack = {{poll, 0}, {run, 0}};
    thread->cpuNs = 120 * ms;
    ThreadInfo* info = javaThread(thread);
    info->lastSampledFrame = c.sampled ? work : -1;
    info->lastSampleCpuTime = 100 * ms;
    info->lastSampleWallTime = c.startingPoint ? getTimeNs() : 0;
    info->ending.store(c.ending);
    long queuedAt = getTimeNs();
    LockHolder lock(&ourLock, "JavaSamplingTest:8");
    creditLiveThreads(lock, fake.jni());
    int frame = c.sampled ? work : info->lastSampledFrame;
    long credited = frame < 1 ? 0 : timeOf(info, frame);
    EXPECT_EQ(credited < 0 ? 0 : credited, c.credited);
    if (c.credited == 0) continue;
    // A signal's sample from before the reading, processed after it.
    doThreadSample(info, frame, 110 * ms, queuedAt);
    EXPECT_EQ(timeOf(info, frame), c.credited);
    // One that raced it: its CPU time read before the reading's, its wall
    // time after.
    doThreadSample(info, frame, 115 * ms, getTimeNs());
    EXPECT_EQ(timeOf(info, frame), c.credited);
    // One after it counts from the reading, not from the last sample.
    doThreadSample(info, frame, 125 * ms, getTimeNs());
    EXPECT_EQ(timeOf(info, frame), c.credited + 5 * ms);
    info->ending.store(false);
  }
  ourStatus = status;
}

TEST_F(JavaSamplingTest, FrozenStateAtHalfAndTwoPercent) {
  for (double share : {0.005, 0.02}) {
    SCOPED_TRACE(share);
    FakeThread* thread = fake.addThread("busy");
    ThreadInfo* info = javaThread(thread);
    long start = ourUptimeProvider.getUptimeNs();
    fake.cpuTime = [start, share](FakeThread*) {
      return static_cast<jlong>(1000000 + share * (ourUptimeProvider.getUptimeNs() - start));
    };
    _ThreadState state;
    doThreadStateSample(info, 5, &state);
    long since = info->frozenSinceUptime;
    for (int i = 0; i < 3; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      long now = doThreadStateSample(info, 5, &state);
      EXPECT_EQ(state.frame, 5);
      EXPECT_EQ(state.trn, info->trn);
      if (share < 0.01) {
        EXPECT_EQ(info->frozenSinceUptime, since);
      } else {
        EXPECT_EQ(info->frozenSinceUptime, now);
      }
    }
    doThreadStateSample(info, -3, &state);
    EXPECT_EQ(state.frame, 0);
    EXPECT_EQ(info->frozenFrame, -3) << "another frame starts over";
  }
}

TEST_F(JavaSamplingTest, StartingSamplers) {
  LockHolder lock(&ourLock, "JavaSamplingTest:2");
  long status = ourStatus;
  EXPECT_EQ(str(ourJavaSampling.startSampler(lock, fake.jni(), 0x60000, nullptr)), "Unknown sampling mode: 393216");
  EXPECT_EQ(ourStatus, status);
  EXPECT_EQ(fake.callCount("RunAgentThread"), 0);

  std::string log = logAppendedBy([&] {
    XStringImpl<char> text("sampling_period_ms=50");
    EXPECT_EQ(str(ourJavaSampling.startSampler(lock, fake.jni(), 0, &text)), "");
  });
  EXPECT_NE(log.find("starting sampling: synchronous"), std::string::npos);
  EXPECT_NE(log.find("SamplingSettings: sampling_period_ms = 50\nsampling_period_ms=50"), std::string::npos);
  EXPECT_EQ(fake.callCount("RunAgentThread"), 1);
  ASSERT_EQ(fake.newStrings.size(), 1u);
  EXPECT_EQ(fake.newStrings[0], "KPXAgent-CpuSampler");
  EXPECT_EQ(ourJavaSampling.startSampler(lock, fake.jni(), 0, nullptr).length, 0);
  EXPECT_EQ(fake.callCount("RunAgentThread"), 1) << "one sampler thread per process";

  // The asynchronous sampler refuses here: CPU sampling falls back only when
  // someone still needs a sampler.
  ourStatus |= 0x4;
  XStringImpl<char> refused = ourJavaSampling.startSamplerForCpu(lock, fake.jni(), 0x20000, nullptr);
  EXPECT_NE(refused.length, 0);
  EXPECT_EQ(ourStatus & 0x60000, 0);
  ourStatus = (ourStatus & ~0x100cL) | 0x2002;
  ourJavaSampling.startSamplerForAllocations(lock, fake.jni());
  EXPECT_EQ(ourStatus & 0x60000, 0) << "a sampler already runs: nothing changes";
  ourStatus |= 0x20000;
  ourJavaSampling.stopSampler(lock);
  EXPECT_EQ(ourStatus & 0x60000, 0);
  EXPECT_AGENT_FAILURE(ourJavaSampling.getSampler(0x60000), "assertion failed");
}

TEST_F(JavaSamplingTest, TickSamplesLiveThreadsOfTheAgent) {
  FakeClass* klass = fake.addClass("LBusy;", "Busy.java");
  FakeMethod* mainMethod = fake.addMethod(klass, "main", "([Ljava/lang/String;)V", {{0, 9}});
  FakeMethod* busy = fake.addMethod(klass, "busy", "(J)J", {{0, 4}});
  FakeThread* worker = fake.addThread("worker");
  worker->stack = {{busy, 0}, {mainMethod, 0}};
  worker->cpuNs = 1000;
  FakeThread* agent = fake.addThread("KPXAgent-CpuSampler");
  agent->stack = {{busy, 0}};
  FakeThread* dead = fake.addThread("dead");
  dead->state = JVMTI_THREAD_STATE_TERMINATED;
  dead->stack = {{busy, 0}};
  fake.addThread("unknown")->stack = {{busy, 0}};
  ThreadInfo* w = javaThread(worker);
  ThreadInfo* a = javaThread(agent);
  ThreadInfo* d = javaThread(dead);
  ourStatus |= 0x4;

  LockHolder lock(&ourLock, "JavaSamplingTest:3");
  ourJavaSampling.syncSampler.doSample(lock, fake.jni());
  worker->cpuNs = 5000;
  ourJavaSampling.syncSampler.doSample(lock, fake.jni());
  EXPECT_GT(w->lastSampledFrame, 0);
  EXPECT_EQ(timeOf(w, w->lastSampledFrame), 4000);
  EXPECT_EQ(a->lastSampledFrame, -1) << "agent threads are excluded";
  EXPECT_EQ(d->lastSampledFrame, -1) << "threads that are not alive are skipped";
  EXPECT_EQ(fake.callCount("Deallocate") >= 2, true);

  // A thread in its end handling, or past its run method and not there yet,
  // has left its Java code (an empty stack): the tick leaves its time, and
  // where it was seen last, to its end sample.
  for (bool ending : {true, false}) {
    SCOPED_TRACE(ending ? "in its end handling" : "past its run method");
    w->ending.store(ending);
    std::vector<FakeFrame> stack = worker->stack;
    worker->stack.clear();
    worker->cpuNs = 9000;
    int sampled = w->lastSampledFrame;
    ourJavaSampling.syncSampler.doSample(lock, fake.jni());
    EXPECT_EQ(w->lastSampledFrame, sampled);
    EXPECT_EQ(w->lastSampleCpuTime, 5000);
    w->ending.store(false);
    worker->stack = stack;
    worker->cpuNs = 5000;
  }

  fake.allStackTracesError = JVMTI_ERROR_WRONG_PHASE;
  ourJavaSampling.syncSampler.doSample(lock, fake.jni());
  EXPECT_EQ(w->lastSampleCpuTime, 0);
  EXPECT_EQ(w->lastSampleWallTime, 0);

  TelemetryRecord record;
  fake.allStackTracesError = JVMTI_ERROR_NONE;
  a->frozenFrame = 3;
  sampleThreadStatesJVMTI(lock, fake.jni(), &record);
  ASSERT_EQ(record.threadStates.length, 1) << "the agent thread adds no entry";
  EXPECT_EQ(record.threadStates.items[0].trn, w->trn);
  EXPECT_EQ(record.threadStates.items[0].frame, w->lastSampledFrame);
  EXPECT_EQ(record.threadStates.items[0].cpuTimeNs, 5000);
  EXPECT_EQ(a->frozenFrame, -1);
}

TEST_F(JavaSamplingTest, AFailedTickIsReportedAndTheNextOneRuns) {
  ourStatus |= 0x4;
  fake.allStackTracesError = JVMTI_ERROR_INTERNAL;
  std::string log = logAppendedBy([&] { EXPECT_TRUE(runSamplerTick(fake.jni())); });
  EXPECT_NE(log.find("exception caught"), std::string::npos) << log;
  // The lock was released on the way out: another thread takes it.
  bool taken = false;
  std::thread other([&] {
    LockHolder lock(&ourLock, "JavaSamplingTest:4");
    taken = true;
  });
  other.join();
  EXPECT_TRUE(taken);
  fake.allStackTracesError = JVMTI_ERROR_NONE;
  EXPECT_TRUE(runSamplerTick(fake.jni()));
  EXPECT_EQ(fake.callCount("GetAllStackTraces"), 2);
  ourStatus &= ~0x4L;
  EXPECT_FALSE(runSamplerTick(fake.jni()));
}

}  // namespace
}  // namespace kpxtest
