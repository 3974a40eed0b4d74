// ThreadInfo: identity numbers, the thread row, name flags and writing the
// name into the database.
#include <memory>

#include "agent/db/tests/DBTestSupport.h"
#include "foundation/Clocks.h"

namespace kpxtest {
namespace {

XStringImpl<char> xs(const char* text) { return XStringImpl<char>(text); }

class ThreadInfoTest : public DBTest {};

TEST_F(ThreadInfoTest, NumbersAndRow) {
  db()->currentStamp = 3;
  auto worker = std::make_unique<ThreadInfo>(xs("worker"), xs("main"), 4242, 4343, nullptr, true);
  EXPECT_EQ(worker->trn, 5);
  EXPECT_EQ(worker->threadRecordIndex, 5);
  EXPECT_EQ(worker->tfiIndex, 5);
  EXPECT_EQ(ThreadInfo::ourTRN2ThreadInfo.get(5, nullptr), worker.get());
  EXPECT_FALSE(ourAllThreadInfos.contains(worker.get()));
  EXPECT_EQ(reinterpret_cast<int*>(worker.get()), &worker->callerLine);
  EXPECT_EQ(worker->tracingGeneration, -1);
  EXPECT_EQ(worker->tracingFrame, -1);
  EXPECT_EQ(worker->lastSampledFrame, -1);
  EXPECT_EQ(worker->eventBuffer, nullptr);
  EXPECT_EQ(worker->nativeThreadId, 4242);
  EXPECT_TRUE(worker->nameKnown);
  // A name given here is pending for the row like one read later.
  EXPECT_TRUE(worker->namePending);
  EXPECT_FALSE(worker->daemon);

  ThreadRecord* row = db()->threadTable->getRecord(5, false);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->stamp, 3);
  EXPECT_EQ(row->name, 0);
  EXPECT_EQ(textOf(row->groupName), "main");
  EXPECT_EQ(row->daemon, 1);
  EXPECT_EQ(row->nativeThreadId, 4343);
  EXPECT_GT(row->startUptimeNs, 0);
  EXPECT_EQ(row->trn, 5);
  EXPECT_EQ(row->tfiIndex, 5);

  {
    LockHolder lock(&ourLock, "ThreadInfoTest:1");
    worker->onThreadStart(lock);
  }
  EXPECT_TRUE(ourAllThreadInfos.contains(worker.get()));
  ourAllThreadInfos.remove(worker.get());

  // TRNs are never given twice; an unnamed attached thread has no start time.
  worker->createdObjectCount = 3;
  worker->createdObjectSize = 96;
  worker.reset();
  EXPECT_EQ(ThreadInfo::ourTRN2ThreadInfo.get(5, nullptr), nullptr);
  EXPECT_EQ(ThreadInfo::ourCreatedObjectCountInDeadThreads, 3);
  EXPECT_EQ(ThreadInfo::ourCreatedObjectSizeInDeadThreads, 96);
  ThreadInfo attached(xs(""), xs(""), 0, 0, nullptr, false);
  EXPECT_EQ(attached.trn, 6);
  EXPECT_FALSE(attached.nameKnown);
  EXPECT_FALSE(attached.namePending);
  EXPECT_EQ(db()->threadTable->getRecord(attached.threadRecordIndex, false)->startUptimeNs, 0);
}

// A thread's CPU time as the samplers read it is the clock the thread reads
// itself (and the JVM's thread CPU time), not the tick-sampled one, which
// moves in whole ticks and runs ahead of or behind it.
TEST_F(ThreadInfoTest, CpuTimeIsTheThreadsOwnClock) {
  long self = getCurrentThreadNativeID();
  ThreadInfo info(xs("self"), xs(""), self, self, nullptr, false);
  volatile long sink = 0;
  for (int round = 0; round < 20; round++) {
    for (long end = getCurrentThreadCpuTimeNs() + 300000; getCurrentThreadCpuTimeNs() < end;) sink = sink + 1;
    long before = info.getThreadCpuTimeNs();
    long own = getCurrentThreadCpuTimeNs();
    long after = info.getThreadCpuTimeNs();
    ASSERT_LE(before, own) << round;
    ASSERT_LE(own, after) << round;
  }
}

TEST_F(ThreadInfoTest, NameFlags) {
  struct Case {
    const char* name;
    bool agentName;
    bool excluded;
    bool agentThread;
  };
  const Case cases[] = {
      {"main", false, false, false},
      {"KPXAgent-Other", true, true, false},
      {"KPXAgent-CpuSampler", true, true, true},
      {"KPXAgent-AsyncSamplingEventsProcessor", true, true, true},
      {"KPXAgent-OomeSnapshotDetector-2", true, true, true},
      {"KPXAgent-Collector", true, true, true},
      {"KPX-Process-Exit-Listener", false, true, false},
      {"my KPXAgent-CpuSampler", false, false, false},
      {"KPXAgent", false, false, false},
  };
  ThreadInfo thread(xs("KPXAgent-CpuSampler"), xs(""), 0, 0, nullptr, false);
  EXPECT_TRUE(thread.agentThread);
  for (const Case& c : cases) {
    thread.setThreadName(xs(c.name));
    EXPECT_EQ(str(thread.name), c.name);
    EXPECT_EQ(thread.agentName, c.agentName) << c.name;
    EXPECT_EQ(thread.excluded, c.excluded) << c.name;
    EXPECT_EQ(thread.agentThread, c.agentThread) << c.name;
    EXPECT_EQ(thread.appliedNameId, -1);
    EXPECT_TRUE(thread.namePending) << c.name;
    thread.namePending = false;
  }
  thread.setThreadName(thread.name);
  EXPECT_EQ(str(thread.name), "KPXAgent");
}

TEST_F(ThreadInfoTest, ApplyThreadNameToDB) {
  ThreadInfo thread(xs("first"), xs("group"), 0, 0, nullptr, false);
  ThreadRecord* row = db()->threadTable->getRecord(thread.threadRecordIndex, false);
  int groupFromConstructor = row->groupName;
  db()->currentStamp = 2;
  thread.daemon = true;
  thread.applyThreadNameToDB(db());
  EXPECT_EQ(textOf(row->name), "first");
  EXPECT_EQ(row->stamp, 2);
  EXPECT_EQ(row->daemon, 1);
  // The row keeps the group the thread had at its start until Java tells
  // another.
  EXPECT_EQ(textOf(row->groupName), "group");
  EXPECT_EQ(row->groupName, groupFromConstructor);
  EXPECT_EQ(thread.appliedNameId, row->name);

  db()->currentStamp = 3;
  thread.applyThreadNameToDB(db());
  EXPECT_EQ(row->stamp, 2);
  // The same text again: the applied id is recomputed, the row is unchanged.
  thread.setThreadName(xs("first"));
  thread.applyThreadNameToDB(db());
  EXPECT_EQ(row->stamp, 2);
  thread.setThreadName(xs("second"));
  thread.applyThreadNameToDB(db());
  EXPECT_EQ(textOf(row->name), "second");
  EXPECT_EQ(row->stamp, 3);
  // While the thread reads its own name the row is left alone, and takes the
  // name the next time.
  thread.nameBusy = true;
  thread.setThreadName(xs("third"));
  thread.applyThreadNameToDB(db());
  EXPECT_EQ(textOf(row->name), "second");
  thread.nameBusy = false;
  thread.applyThreadNameToDB(db());
  EXPECT_EQ(textOf(row->name), "third");

  std::string report = failureReport([&] { thread.applyThreadNameToDB(nullptr); });
  EXPECT_NE(report.find("assertion failed: value is NULL"), std::string::npos) << report;
}

TEST_F(ThreadInfoTest, NoDatabase) {
  DB* saved = ourDB;
  ourDB = nullptr;
  std::string report = failureReport([] { ThreadInfo thread(xs("t"), xs(""), 0, 0, nullptr, false); });
  ourDB = saved;
  EXPECT_NE(report.find(": db is NULL"), std::string::npos) << report;
  EXPECT_EQ(ThreadInfo::ourRunningNumber, 4);
}

}  // namespace
}  // namespace kpxtest
