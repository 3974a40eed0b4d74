// Thread start and end as the JVMTI handlers run them against a fake JVM
// and a real database: the ThreadInfo in thread-local storage, the name read
// from Java when first looked up and written to the thread row at the end,
// duplicate starts, starts after VM death, and threads found at attach.
#include <gmock/gmock.h>
#include <algorithm>
#include <gtest/gtest.h>

#include "agent/db/tests/DBTestSupport.h"
#include "agent/startup/tests/FakeJvmti.h"
#include "cpu/FrameStorage.h"
#include "foundation/Clocks.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/EventHandlers.h"
#include "startup/JvmtiUtils.h"

ThreadInfo* getThreadInfoJvmti(JNIEnv* jni, jthread thread);

namespace kpxtest {
namespace {

using testing::HasSubstr;

const jthread THREAD = reinterpret_cast<jthread>(0x1000);

class ThreadEventsTest : public DBTest {
 protected:
  void SetUp() override {
    // A load sequence run earlier in this process may have left its database.
    if (ourDB != nullptr) destroyDatabase();
    DBTest::SetUp();
    ourJVMTI = jvm.newEnv();
    jvm.phase = JVMTI_PHASE_LIVE;
    ourVmDeathCalled.store(false);
  }
  void TearDown() override {
    ourJVMTI = nullptr;
    ourVmDeathCalled.store(false);
    DBTest::TearDown();
  }

  ThreadInfo* stored() { return static_cast<ThreadInfo*>(jvm.threadStorage[THREAD]); }
  JNIEnv* jni() { return &fakeJni.env; }

  FakeJvm jvm;
  FakeJni fakeJni;
};

TEST_F(ThreadEventsTest, StartLookupAndEnd) {
  threadStart(ourJVMTI, jni(), THREAD);
  ThreadInfo* info = stored();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->trn, 5);  // after the four pseudo threads
  EXPECT_EQ(info->name.length, 0);
  EXPECT_EQ(ourAllThreadInfos.contains(info), true);
  int row = info->threadRecordIndex;
  EXPECT_GT(db()->threadTable->getRecord(row, false)->startUptimeNs, 0);

  EXPECT_EQ(getThreadInfoJvmti(jni(), THREAD), info);
  EXPECT_TRUE(info->namePending);
  EXPECT_EQ(str(info->name), "worker");
  EXPECT_EQ(str(info->groupName), "main");
  EXPECT_TRUE(info->daemon);
  // A lookup reads the name once; the thread's end reads its last one.
  jvm.threadName = "renamed";
  getThreadInfoJvmti(jni(), THREAD);
  EXPECT_EQ(str(info->name), "worker");

  threadEnd(ourJVMTI, jni(), THREAD);
  EXPECT_EQ(stored(), nullptr);
  ThreadRecord* record = db()->threadTable->getRecord(row, false);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(textOf(record->name), "renamed");
  EXPECT_EQ(textOf(record->groupName), "main");
  EXPECT_EQ(record->daemon, 1);
  EXPECT_GT(record->endUptimeNs, 0);
  EXPECT_EQ(ourFinishedThreadTRNs.length, 1);
  EXPECT_EQ(ourFinishedThreadTRNs[0], 5);

  // A second end finds nothing to do.
  EXPECT_EQ(logAppendedBy([&] { threadEnd(ourJVMTI, jni(), THREAD); }), "");
}

TEST_F(ThreadEventsTest, AThreadNoCallbackMetIsNamedAtItsEnd) {
  threadStart(ourJVMTI, jni(), THREAD);
  int row = stored()->threadRecordIndex;
  threadEnd(ourJVMTI, jni(), THREAD);
  EXPECT_EQ(textOf(db()->threadTable->getRecord(row, false)->name), "worker");
}

// The JDK takes an ending thread out of its group before the end event:
// the name read there is the last one, the group the one it had.
TEST_F(ThreadEventsTest, AThreadThatLeftItsGroupAsItEndsKeepsTheGroup) {
  threadStart(ourJVMTI, jni(), THREAD);
  getThreadInfoJvmti(jni(), THREAD);
  int row = stored()->threadRecordIndex;
  jvm.threadName = "renamed";
  jvm.threadInGroup = false;
  threadEnd(ourJVMTI, jni(), THREAD);
  ThreadRecord* record = db()->threadTable->getRecord(row, false);
  EXPECT_EQ(textOf(record->name), "renamed");
  EXPECT_EQ(textOf(record->groupName), "main");
}

TEST_F(ThreadEventsTest, DuplicateStartWarnsAndKeepsTheFirst) {
  threadStart(ourJVMTI, jni(), THREAD);
  ThreadInfo* first = stored();
  getThreadInfoJvmti(jni(), THREAD);
  std::string log = logAppendedBy([&] { threadStart(ourJVMTI, jni(), THREAD); });
  EXPECT_THAT(log, HasSubstr("warning: multiple ThreadStart events: TRN=5 name=worker\n"));
  EXPECT_EQ(stored(), first);
  threadEnd(ourJVMTI, jni(), THREAD);
}

TEST_F(ThreadEventsTest, NoThreadInfoAfterVmDeathAndPseudoThreadInTheStartPhase) {
  ourVmDeathCalled.store(true);
  threadStart(ourJVMTI, jni(), THREAD);
  EXPECT_EQ(stored(), nullptr);
  jvm.phase = JVMTI_PHASE_START;
  EXPECT_EQ(getThreadInfoJvmti(jni(), THREAD), ourVMStartThread);
}

TEST_F(ThreadEventsTest, ThreadFoundAtAttachHoldsAGlobalReferenceUntilItsEnd) {
  threadStartImpl(jni(), THREAD, 0, 0, -1);
  ThreadInfo* info = stored();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(fakeJni.globalRefs, 1);
  EXPECT_EQ(info->threadRef, THREAD);
  EXPECT_EQ(db()->threadTable->getRecord(info->threadRecordIndex, false)->startUptimeNs, 0);
  threadEnd(ourJVMTI, jni(), THREAD);
  EXPECT_EQ(fakeJni.globalRefs, 0);
}

// A thread that the attach listed but that ended, its end event past,
// before its turn: one line, and its row shows it started and ended.
TEST_F(ThreadEventsTest, AThreadEndingBeforeTheAttachRegistersItIsRecordedAsEnded) {
  jvm.endedThreads.insert(THREAD);
  int live = ourAllThreadInfos.count;
  std::string log = logAppendedBy([&] { threadStartImpl(jni(), THREAD, 0, 0, -1); });
  EXPECT_THAT(log, HasSubstr(": warning: thread ended before it was registered: TRN=5 name=worker\n"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(stored(), nullptr);
  EXPECT_EQ(ourAllThreadInfos.count, live);
  EXPECT_EQ(fakeJni.globalRefs, 0);
  ASSERT_EQ(ourFinishedThreadTRNs.length, 1);
  EXPECT_EQ(ourFinishedThreadTRNs[0], 5);
}

// While CPU sampling runs, a thread's end credits the CPU time it used
// since its last sample to that sample's frame: no later sample takes it.
TEST_F(ThreadEventsTest, TheEndCreditsTheTimeSinceTheLastSample) {
  const long ms = 1000000;
  int method = XMethod::getByName(XStringImpl<char>("p.Work"), XStringImpl<char>("run"), XStringImpl<char>("()"),
                                  XStringImpl<char>("void"), XStringImpl<char>(""), false);
  int frame = XFrameStorage::getChild(0, method, 0);
  const struct {
    const char* what;
    long status;
    const char* name;
    bool credited;
  } cases[] = {
      {"sampling", 0x4, "worker", true},
      {"asynchronous sampling", 0x20004, "worker", true},
      {"tracing", 0xc, "worker", false},
      {"an agent thread", 0x4, "KPXAgent-OomeSnapshotDetector", false},
  };
  long status = ourStatus;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ourStatus = (status & ~0x7100cL) | c.status;
    jvm.threadName = c.name;
    threadStart(ourJVMTI, jni(), THREAD);
    ThreadInfo* info = stored();
    ASSERT_NE(info, nullptr);
    // Its last sample, 20 ms of its CPU time ago.
    info->lastSampledFrame = frame;
    info->lastSampleCpuTime = getCurrentThreadCpuTimeNs() - 20 * ms;
    int tfi = info->tfiIndex;
    threadEnd(ourJVMTI, jni(), THREAD);
    int index = db()->threadFrameIndex->getTFI(tfi, frame, false);
    CpuProfilingRecord* row = index < 0 ? nullptr : db()->cpuProfilingTable->getRecord(index, false);
    long credited = row == nullptr ? 0 : row->timeNs;
    if (c.credited) {
      EXPECT_GE(credited, 20 * ms);
      EXPECT_LT(credited, 1000 * ms);
    } else {
      EXPECT_EQ(credited, 0);
    }
  }
  ourStatus = status;
}

// The launcher's thread goes on as "DestroyJavaVM" after main, a native
// thread attaches itself after running natively: a thread's OS thread may
// have used CPU time long before its start event, and its end credits only
// what it used since.
TEST_F(ThreadEventsTest, AThreadCountsFromItsStartNotFromItsOsThreadsStart) {
  const long ms = 1000000;
  long status = ourStatus;
  ourStatus = (status & ~0x7100cL) | 0x4;
  long before = getCurrentThreadCpuTimeNs();
  while (getCurrentThreadCpuTimeNs() < before + 60 * ms) {
  }
  threadStart(ourJVMTI, jni(), THREAD);
  ThreadInfo* info = stored();
  ASSERT_NE(info, nullptr);
  EXPECT_GE(info->lastSampleCpuTime, before + 60 * ms);
  int tfi = info->tfiIndex;
  threadEnd(ourJVMTI, jni(), THREAD);
  int unsampled = XFrameStorage::ourUnsampledThreadFrame;
  ASSERT_GT(unsampled, 0);
  int index = db()->threadFrameIndex->getTFI(tfi, unsampled, false);
  CpuProfilingRecord* row = index < 0 ? nullptr : db()->cpuProfilingTable->getRecord(index, false);
  EXPECT_LT(row == nullptr ? 0 : row->timeNs, 30 * ms);
  ourStatus = status;
}

// The thread that runs VM init gets its start event after it, when the
// start-up has already registered it as a thread found alive: the event
// gives the same ThreadInfo its kernel id and row, and its starting point.
TEST_F(ThreadEventsTest, AThreadFoundAliveTakesItsLaterStartEvent) {
  threadStartImpl(jni(), THREAD, 0, 0, -1);
  ThreadInfo* info = stored();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(fakeJni.globalRefs, 1);
  std::string log = logAppendedBy([&] { threadStart(ourJVMTI, jni(), THREAD); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(stored(), info);
  EXPECT_EQ(info->nativeThreadId, getCurrentThreadNativeID());
  EXPECT_EQ(info->threadRef, nullptr);
  EXPECT_EQ(fakeJni.globalRefs, 0);
  EXPECT_GT(info->lastSampleWallTime, 0);
  EXPECT_GT(info->lastSampleCpuTime, 0);
  ThreadRecord* row = db()->threadTable->getRecord(info->threadRecordIndex, false);
  EXPECT_EQ(row->nativeThreadId, getCurrentThreadNativeID());
  EXPECT_GT(row->startUptimeNs, 0);
  // A second start event of a thread that has its kernel id is a duplicate.
  EXPECT_THAT(logAppendedBy([&] { threadStart(ourJVMTI, jni(), THREAD); }),
              HasSubstr("warning: multiple ThreadStart events"));
  threadEnd(ourJVMTI, jni(), THREAD);
  EXPECT_EQ(ourFinishedThreadTRNs.length, 1);
}

TEST_F(ThreadEventsTest, NullThreadIsAnAssertionCaughtAtTheCallback) {
  EXPECT_AGENT_FAILURE(threadStartImpl(jni(), nullptr, 1, 1, -1), "assertion failed: value is NULL");
  std::string log = logAppendedBy([&] { threadStart(ourJVMTI, jni(), nullptr); });
  EXPECT_THAT(log, HasSubstr("error: exception caught at ThreadEvents:"));
}

}  // namespace
}  // namespace kpxtest
