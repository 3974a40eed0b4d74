#include "memory/TableWriting.h"

#include <jvmti.h>

#include "cpu/CpuProfilingState.h"
#include "cpu/Monitors.h"
#include "cpu/ThreadInfo.h"
#include "db/DB.h"
#include "db/EventTable.h"
#include "db/StringPool.h"
#include "foundation/Clocks.h"
#include "foundation/JniUtils.h"
#include "foundation/Logger.h"
#include "foundation/UptimeProvider.h"
#include "memory/AllocationRecordingState.h"
#include "memory/InstanceCounting.h"
#include "memory/ObjectEnumerator.h"
#include "probes/ClassLoadingProbe.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/Options.h"

namespace {

const long STATUS_MONITOR_PROFILING = 0x80;

bool selects(TableSet tables, int id) { return (tables & (1 << id)) != 0; }

// Re-reads the names of all live Java threads that have a ThreadInfo: a
// thread is named only when a callback looks it up, and renames itself at
// any time.
void refreshThreadNames(JNIEnv* env) {
  if (ourJVMTI == nullptr || env == nullptr) return;
  jint count = 0;
  jthread* threads = nullptr;
  LocalRefFrame frame(env);
  if (ourJVMTI->GetAllThreads(&count, &threads) != JVMTI_ERROR_NONE) return;
  frame.hold(threads, count);
  for (jint i = 0; i < count; i++) {
    void* data = nullptr;
    // Only a live ThreadInfo of ours: nothing else may sit in the storage.
    if (ourJVMTI->GetThreadLocalStorage(threads[i], &data) == JVMTI_ERROR_NONE && data != nullptr &&
        ourAllThreadInfos.contains(static_cast<ThreadInfo*>(data))) {
      static_cast<ThreadInfo*>(data)->ensureThreadHasName(env, threads[i], true);
    }
  }
  ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(threads));
}

void applyPendingThreadNames(DB* db) {
  for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
    if (ourAllThreadInfos.states[i] != xhash::FULL) continue;
    ThreadInfo* info = ourAllThreadInfos.values[i];
    if (info->namePending) info->applyThreadNameToDB(db);
  }
}

void setTimeProperties(DB* db, TableSet tables) {
  long monitorStart = Monitors::ourMonitorRecordingStartNs;
  if (selects(tables, TABLE_MONITOR) && monitorStart != 0) {
    long end = (ourStatus & STATUS_MONITOR_PROFILING) != 0 ? getTimeNs() : Monitors::ourMonitorRecordingStopNs;
    setLongProperty(db, "kpx.monitor.profiling.duration.ns", end - monitorStart);
  }
  if (selects(tables, TABLE_CPU_PROFILING) && ourCpuProfilingStartNs != 0) {
    setLongProperty(db, "kpx.cpu.profiling.start.ns", ourCpuProfilingStartNs);
    long end = ourCpuProfilingStopNs != 0 ? ourCpuProfilingStopNs : ourUptimeProvider.getUptimeNs();
    setLongProperty(db, "kpx.cpu.profiling.end.ns", end);
  }
  if (ourAllocationRecordingStartNs != 0) {
    setLongProperty(db, "kpx.allocation.recording.start.ns", ourAllocationRecordingStartNs);
    long end = ourAllocationRecordingStopNs != 0 ? ourAllocationRecordingStopNs : ourUptimeProvider.getUptimeNs();
    setLongProperty(db, "kpx.allocation.recording.end.ns", end);
  }
}

}  // namespace

void setLongProperty(DB* db, const char* name, long value) {
  XStringImpl<char> base(name);
  db->setProperty((base + ".low").text, static_cast<int>(value & 0xFFFFFFFFL));
  db->setProperty((base + ".high").text, static_cast<int>(value >> 32));
}

void writeTables(const LockHolder& lock, JNIEnv* env, InstanceCounting* counting, DB* db, AbstractWriter& writer,
                 TableSet tables, int progressFrom, int progressTo, Progress* progress, int* stamps, bool snapshot) {
  if (db == nullptr || progress == nullptr) Logger::error("assertion failed: value is NULL", "TableWriting", __LINE__);
  if (selects(tables, TABLE_THREAD)) refreshThreadNames(env);
  if (counting != nullptr) counting->updateDatabase(lock);
  ClassLoadingProbe::flushUnloadedClassesToDB(lock);
  if (ourObjectEnumerator != nullptr) {
    LockHolder enumeratorLock(&ourObjectEnumerator->lock, "TableWriting:ages");
    ourObjectEnumerator->flushCollectedObjectAgesToDBImpl(lock);
  }
  setTimeProperties(db, tables);
  applyPendingThreadNames(db);
  setLongProperty(db, "kpx.last.cpu.profiling.mode", ourLastCpuProfilingMode);
  setLongProperty(db, "kpx.last.allocation.recording.mode", ourLastAllocationRecordingMode);
  setLongProperty(db, "kpx.uptime.ns", ourUptimeProvider.getUptimeNs());
  int limit = ourOptions.probeTableLengthLimit;
  XStringImpl<char> fullTables = getTopEventTableNamesForLimit(limit);
  db->setProperty("kpx.full.top.table.names", StringPool::getStrIDImpl(fullTables.text, false));
  db->setProperty("kpx.event.table.limit", limit);

  int selected = 0;
  for (int id = 0; id < TABLE_COUNT; id++) {
    if (selects(tables, id)) selected++;
  }
  if (selected == 0) return;
  int step = (progressTo - progressFrom) / selected;
  int k = 0;
  for (int id = 0; id < TABLE_COUNT; id++) {
    if (!selects(tables, id)) continue;
    if (snapshot) writer.writeByte(2);
    writer.writeInt(id);
    int since = stamps == nullptr ? 0 : stamps[id];
    db->tables[id]->writeTable(writer, since, progressFrom + k * step, progressFrom + (k + 1) * step, progress);
    k++;
  }
}
