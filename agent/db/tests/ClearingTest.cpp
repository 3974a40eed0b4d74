// Clearing of CPU, allocation, chart and monitor data, snapshot rows, the
// counters' fold and clear, and the telemetry window.
#include "agent/db/tests/DBTestSupport.h"
#include "cpu/CountingSupport.h"
#include "cpu/CpuProfilingState.h"
#include "cpu/EventRecords.h"
#include "cpu/Monitors.h"
#include "db/Clearing.h"
#include "memory/AllocationRecordingState.h"
#include "memory/RecordEachCountdown.h"

namespace kpxtest {
namespace {

class ClearingTest : public DBTest {
 protected:
  void TearDown() override {
    CountingSupportBase::ourUnsafeAvailable = false;
    DBTest::TearDown();
  }

  int propertyValue(const char* name) {
    int index = db()->findPropertyRecordIndex(StringPool::getStrIDImpl(name, false));
    return index < 0 ? -999 : db()->propertiesTable->getRecord(index, false)->value;
  }
};

TEST_F(ClearingTest, CpuClearStampsItsGenerationEachTime) {
  LockHolder lock(&ourLock, "test");
  *db()->cpuProfilingTable->getRecord(3, true) = {1, 100, 2};
  ourVMStartThread->tracingFrame = 9;
  ourVMStartThread->entryTimes.push(5);
  ourAdaptiveTracingMethodTimesNs.push(1);
  int generation = ourCpuTracingGeneration;
  db()->currentStamp = 4;
  clearCpuDataImpl(lock);
  EXPECT_EQ(db()->cpuProfilingTable->getRecordModificationStamp(3), 0);
  EXPECT_EQ(db()->tableGenerationTable->getRecordModificationStamp(TABLE_CPU_PROFILING), 4);
  EXPECT_EQ(ourVMStartThread->tracingFrame, -1);
  EXPECT_EQ(ourVMStartThread->entryTimes.length, 0);
  EXPECT_EQ(ourAdaptiveTracingMethodTimesNs.length, 0);
  EXPECT_EQ(ourCpuTracingGeneration, generation + 1);
  EXPECT_GT(ourCpuProfilingStartNs, 0);
  EXPECT_EQ(ourCpuProfilingStopNs, 0);
  EXPECT_FALSE(CpuTracingPseudoLock::ourLocked);
  db()->currentStamp = 5;
  clearCpuDataImpl(lock);
  EXPECT_EQ(db()->tableGenerationTable->getRecordModificationStamp(TABLE_CPU_PROFILING), 5);
}

TEST_F(ClearingTest, AllocationClearRecordsTheNextAllocation) {
  LockHolder lock(&ourLock, "test");
  // Class 5 is one object past its first of each 3.
  RecordEachCountdown::take(5, 3);
  *db()->allocInfoTable->getRecord(3, true) = {1, 1, 2, 3};
  // An allocation still buffered is cleared with the rest.
  const int buffered[4] = {EVENT_ALLOCATION, 16, 0, -7};
  ourVMStartThread->appendEvent(buffered, 4, &lock);
  clearAllocationDataImpl(lock);
  ourVMStartThread->playEvents(lock);
  int index = db()->threadFrameIndex->getTFI(ourVMStartThread->tfiIndex, 7, false);
  EXPECT_TRUE(index < 0 || db()->allocInfoTable->getRecordModificationStamp(index) == 0) << index;
  EXPECT_TRUE(RecordEachCountdown::take(5, 3)) << "each class counts from its first object again";
  EXPECT_EQ(db()->allocInfoTable->getRecordModificationStamp(3), 0);
  EXPECT_EQ(db()->tableGenerationTable->getRecordModificationStamp(TABLE_ALLOC_INFO), 1);
  EXPECT_GT(ourAllocationRecordingStartNs, 0);
}

TEST_F(ClearingTest, ChartsClearEmptiesTheWindow) {
  LockHolder lock(&ourLock, "test");
  for (int i = 0; i < 5; i++) db()->teleTable->appendSample(1).values.push(i);
  db()->currentStamp = 3;
  TelemetryRecord& held = db()->teleTable->store.records[2];
  clearChartsDataImpl(lock);
  EXPECT_EQ(held.stamp, -3);
  EXPECT_EQ(held.values.length, 12);
  EXPECT_EQ(db()->teleTable->store.first, 5);
  EXPECT_EQ(propertyValue("kpx.telemetry.new.start.index"), 5);
  EXPECT_EQ(db()->teleTable->getRecordModificationStamp(4), 0);
  db()->teleTable->appendSample(3);
  EXPECT_EQ(db()->teleTable->store.count, 6);
  EXPECT_EQ(db()->teleTable->getRecordModificationStamp(5), 3);
}

TEST_F(ClearingTest, MonitorClear) {
  LockHolder lock(&ourLock, "test");
  *db()->monitorTable->getRecord(1, true) = {1, 1, 1, 1, 1, 1, 1};
  db()->currentStamp = 6;
  clearMonitorDataImpl(lock);
  EXPECT_GT(Monitors::ourMonitorRecordingStartNs, 0);
  EXPECT_EQ(db()->monitorTable->getRecordModificationStamp(1), 0);
  EXPECT_EQ(db()->tableGenerationTable->getRecordModificationStamp(TABLE_MONITOR), 6);
}

TEST_F(ClearingTest, SnapshotRowsKeepEveryCapture) {
  addSnapshotInfo(XStringImpl<char>("/tmp/a.kpx"), 0x1011);
  addSnapshotInfo(XStringImpl<char>("/tmp/a.kpx"), 0x10);
  SnapshotRecord* first = db()->snapshotTable->getRecord(1, false);
  SnapshotRecord* second = db()->snapshotTable->getRecord(2, false);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->path, second->path);
  EXPECT_EQ(textOf(first->path), "/tmp/a.kpx");
  EXPECT_EQ(first->flags, 0x1011);
  EXPECT_EQ(second->flags, 0x10);
}

TEST_F(ClearingTest, CountersFoldAndRestartAtZero) {
  LockHolder lock(&ourLock, "test");
  long* counter = CountingSupportBase::getCounterPtrImpl(4097, CallCounting::ourCounterBlocks);
  ASSERT_EQ(CallCounting::ourCounterBlocks.length, 2);
  counter[0] = 7;
  counter[3 * 4096] = 3;
  // Without Unsafe on the Java side nothing is folded.
  CountingSupportBase::applyCountsToDBTableImpl(lock, db()->callCountTable, CallCounting::ourCounterBlocks);
  EXPECT_EQ(db()->callCountTable->getRecord(4097, false), nullptr);
  CountingSupportBase::ourUnsafeAvailable = true;
  db()->currentStamp = 2;
  CountingSupportBase::applyCountsToDBTableImpl(lock, db()->callCountTable, CallCounting::ourCounterBlocks);
  CallCountRecord* record = db()->callCountTable->getRecord(4097, false);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->count, 10);
  EXPECT_EQ(record->stamp, 2);
  EXPECT_EQ(db()->callCountTable->getRecord(4096, false), nullptr);
  db()->currentStamp = 3;
  CountingSupportBase::applyCountsToDBTableImpl(lock, db()->callCountTable, CallCounting::ourCounterBlocks);
  EXPECT_EQ(record->stamp, 2);
  clearCpuDataImpl(lock);
  EXPECT_EQ(record->base, 10);
  EXPECT_EQ(record->stamp, 3);
  for (long* block : {CallCounting::ourCounterBlocks.items[0], CallCounting::ourCounterBlocks.items[1]}) delete[] block;
  CallCounting::ourCounterBlocks.clear();
}

TEST_F(ClearingTest, TelemetryWindow) {
  struct Case {
    int capacity;
    int appends;
    int first;
    int count;
  };
  const Case cases[] = {{3600, 3600, 0, 3600}, {3600, 3601, 1, 3601}, {1, 5, 4, 5}, {3, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity * 10000 + c.appends);
    TelemetryTable table("tele", c.capacity);
    for (int i = 0; i < c.appends; i++) table.appendSample(1);
    EXPECT_EQ(table.store.first, c.first);
    EXPECT_EQ(table.store.count, c.count);
    if (c.first > 0) {
      EXPECT_EQ(table.getRecordModificationStamp(c.first - 1), 0);
    }
  }
  TelemetryTable table("tele", 10);
  for (int i = 0; i < 50; i++) table.appendSample(1);
  table.clearTable();
  EXPECT_EQ(table.store.first, 50);
  table.appendSample(2);
  EXPECT_EQ(table.getRecordModificationStamp(50), 2);
  EXPECT_EQ(&table.store.get(50), &table.store.records[0]);
}

}  // namespace
}  // namespace kpxtest
