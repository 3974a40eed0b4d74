#include "db/Clearing.h"

#include "cpu/CountingSupport.h"
#include "cpu/CpuProfilingState.h"
#include "cpu/JavaSampling.h"
#include "cpu/Monitors.h"
#include "cpu/ThreadInfo.h"
#include "db/DB.h"
#include "db/StringPool.h"
#include "foundation/Clocks.h"
#include "foundation/Logger.h"
#include "foundation/UptimeProvider.h"
#include "foundation/XLock.h"
#include "memory/AllocationRecordingState.h"
#include "memory/ObjectEnumerator.h"
#include "memory/RecordEachCountdown.h"

namespace {

template <class Action>
void forAllThreadInfos(Action action) {
  for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
    if (ourAllThreadInfos.states[i] == xhash::FULL) action(ourAllThreadInfos.values[i]);
  }
}

void stampTableGeneration(DB* db, int tableId) {
  db->tableGenerationTable->setRecordModificationStamp(tableId, db->currentStamp);
}

}  // namespace

void clearCpuDataImpl(const LockHolder& lock) {
  CpuTracingPseudoLockScope pseudoLock;
  if (ourDB == nullptr) Logger::error("db is NULL", "CountingSupport", 52);
  CountingSupportBase::applyCountsToDBTableImpl(lock, ourDB->callCountTable, CallCounting::ourCounterBlocks);
  CountingSupportBase::clearDBTableImpl(lock, ourDB->callCountTable);
  forAllThreadInfos([&](ThreadInfo* info) {
    info->playEvents(lock);
    resetCpuTracingState(info);
  });
  if (ourOldestFinishedThreads != nullptr) resetCpuTracingState(ourOldestFinishedThreads);
  if (ourDB == nullptr) Logger::error("db is NULL", "Clear", 31);
  ourDB->cpuProfilingTable->clearTable();
  stampTableGeneration(ourDB, TABLE_CPU_PROFILING);
  ourAdaptiveTracingMethodTimesNs.clear();
  ourAdaptiveTracingMethodInvocationCounts.clear();
  ourCpuTracingGeneration++;
  resetSampleStartingPoints(lock);
  ourCpuProfilingStartNs = ourUptimeProvider.getUptimeNs();
  ourCpuProfilingStopNs = 0;
}

void clearAllocationDataImpl(const LockHolder& lock) {
  CpuTracingPseudoLockScope pseudoLock;
  if (ourDB == nullptr) Logger::error("db is NULL", "CountingSupport", 74);
  CountingSupportBase::applyCountsToDBTableImpl(lock, ourDB->allocObjectCountTable,
                                                AllocObjectCounting::ourCounterBlocks);
  CountingSupportBase::clearDBTableImpl(lock, ourDB->allocObjectCountTable);
  forAllThreadInfos([&](ThreadInfo* info) {
    // Allocations still buffered belong to the data cleared here, not to
    // the recording that follows.
    info->playEvents(lock);
  });
  RecordEachCountdown::reset();
  if (ourObjectEnumerator != nullptr) ourObjectEnumerator->clearAllocators();
  if (ourDB == nullptr) Logger::error("db is NULL", "Clear", 66);
  ourDB->allocInfoTable->clearTable();
  stampTableGeneration(ourDB, TABLE_ALLOC_INFO);
  ourAllocationRecordingStartNs = ourUptimeProvider.getUptimeNs();
  ourAllocationRecordingStopNs = 0;
}

void clearChartsDataImpl(const LockHolder&) {
  if (ourDB == nullptr) Logger::error("db is NULL", "Clear", 76);
  TelemetryTable* tele = ourDB->teleTable;
  XRollingArray<TelemetryRecord>& window = tele->store;
  for (int i = window.first; i < window.count; i++) {
    TelemetryRecord& sample = window.records[i % window.capacity];
    sample.reset();
    sample.stamp = -ourDB->currentStamp;
  }
  tele->clearTable();
  ourDB->setProperty("kpx.telemetry.new.start.index", window.first);
}

void clearMonitorDataImpl(const LockHolder& lock) {
  Monitors::ourMonitorRecordingStartNs = getTimeNs();
  Monitors::clearMonitorData(lock);
}

void addSnapshotInfo(const XStringImpl<char>& path, long captureFlags) {
  LockHolder lock(&ourLock, "TelemetryHelper:9");
  DB* db = ourDB;
  if (db == nullptr) Logger::error("db is NULL", "TelemetryHelper", 11);
  int index = db->snapshotTable->pool.nextIndex();
  if (index < 0) dbIndexFail();
  SnapshotRecord* record = db->snapshotTable->getRecord(index, true);
  record->flags = captureFlags;
  record->path = StringPool::getStrIDImpl(path.text, false);
  record->stamp = db->currentStamp;
}
