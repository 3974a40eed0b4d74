// The fixed tables of the profiling database: DBTableBase with its index
// pool and virtual operations, and DBTable<R, S> over a record type and a
// chunk store (XIntChunkMap, or RetainingChunkMap for the method table) or
// the telemetry table's rolling store. Used under ourLock only.
#pragma once

#include "db/DBRecords.h"
#include "db/RetainingChunkMap.h"
#include "db/TableTransfer.h"
#include "foundation/IndexPool.h"
#include "foundation/XIntChunkMap.h"
#include "foundation/XRollingArray.h"
#include "foundation/XString.h"

class AbstractWriter;
class Progress;

// "<bytes / 2^20> MB (=<bytes> bytes)".
XStringImpl<char> formatBytes(long bytes);
int x_abs(int value);

// Negative record indices are reported here, under the database's name.
[[noreturn]] void dbIndexFail();

class DBTableBase {
 public:
  IndexPool pool;

  explicit DBTableBase(int initialIndex) : pool(initialIndex) {}
  virtual ~DBTableBase() {}

  DBTableBase(const DBTableBase&) = delete;
  DBTableBase& operator=(const DBTableBase&) = delete;

  virtual void writeTable(AbstractWriter& writer, int sinceStamp, int progressFrom, int progressTo,
                          Progress* progress) = 0;
  virtual void clearTable() = 0;
  virtual int getRecordModificationStamp(int index) = 0;
  virtual void setRecordModificationStamp(int index, int stamp) = 0;
  // One line of the statistics report; adds the table's bytes to *allocatedBytes.
  virtual XStringImpl<char> getStatistics(long* allocatedBytes) = 0;
};

// "<name padded to 20> records=<live:8>/<from:8> - <to:8> allocated=<bytes>".
XStringImpl<char> formatTableStatistics(const XStringImpl<char>& name, long live, long from, long to, long bytes);

template <class R, class S = XIntChunkMap<R> >
class DBTable : public DBTableBase {
 public:
  S store;
  XStringImpl<char> name;

  DBTable(const char* tableName, int initialChunkCount, const R& templ)
      : DBTableBase(1), store(initialChunkCount, templ), name(tableName) {}

  R* getRecord(int index, bool create) {
    if (index < 0) dbIndexFail();
    return store.getPtr(index, create);
  }

  void writeTable(AbstractWriter& writer, int sinceStamp, int progressFrom, int progressTo,
                  Progress* progress) override {
    writeChunkTable(store, writer, sinceStamp, progressFrom, progressTo, progress);
  }

  void clearTable() override {
    pool.clearIndexPool();
    for (int i = 0; i < store.chunkCount; i++) {
      delete[] store.chunks[i];
      store.chunks[i] = nullptr;
    }
  }

  int getRecordModificationStamp(int index) override {
    if (index < 0) dbIndexFail();
    R* record = store.getPtr(index, false);
    return record == nullptr ? 0 : record->stamp;
  }

  void setRecordModificationStamp(int index, int stamp) override { getRecord(index, true)->stamp = stamp; }

  XStringImpl<char> getStatistics(long* allocatedBytes) override {
    long bytes = 8L * store.chunkCount;
    long live = 0;
    for (int c = 0; c < store.chunkCount; c++) {
      R* chunk = store.chunks[c];
      if (chunk == nullptr) continue;
      bytes += 256L * static_cast<long>(sizeof(R));
      for (int s = 0; s < 256; s++) {
        if (chunk[s].stamp > 0) live++;
      }
    }
    *allocatedBytes += bytes;
    return formatTableStatistics(name, live, 0, store.capacity, bytes);
  }
};

// The telemetry table: the last `capacity` samples, numbered for the whole run.
template <>
class DBTable<TelemetryRecord, XRollingArray<TelemetryRecord> > : public DBTableBase {
 public:
  XRollingArray<TelemetryRecord> store;
  XStringImpl<char> name;

  DBTable(const char* tableName, int capacity) : DBTableBase(0), store(capacity), name(tableName) {}

  void writeTable(AbstractWriter& writer, int sinceStamp, int progressFrom, int progressTo,
                  Progress* progress) override {
    checkTransferProgress(progress);
    if (store.first >= store.count) {
      writer.writeInt(0);
      return;
    }
    long n = 0;
    for (int i = store.first; i < store.count; i++) {
      if (x_abs(store.records[i % store.capacity].stamp) > sinceStamp) n++;
    }
    writer.writeInt(static_cast<int>(n));
    long k = 0;
    for (int i = store.first; i < store.count && k < n; i++) {
      const TelemetryRecord& record = store.records[i % store.capacity];
      if (x_abs(record.stamp) <= sinceStamp) continue;
      writer.writeInt(i);
      writer.writeInt(record.stamp);
      if (record.stamp > 0) writeRecordBody(writer, record);
      reportTransferProgress(progress, progressFrom, progressTo, k, n);
      k++;
    }
  }

  // Starts sample number count in its slot, reset and stamped; the oldest
  // sample leaves a full window.
  TelemetryRecord& appendSample(int stamp) {
    TelemetryRecord& sample = store.append();
    sample.reset();
    sample.stamp = stamp;
    return sample;
  }

  void clearTable() override {
    pool.clearIndexPool();
    store.first = store.count;
  }

  int getRecordModificationStamp(int index) override {
    if (index < store.first || index >= store.count) return 0;
    return store.records[index % store.capacity].stamp;
  }

  void setRecordModificationStamp(int index, int stamp) override {
    if (index < 0) dbIndexFail();
    if (index < store.first || index >= store.count) return;
    store.records[index % store.capacity].stamp = stamp;
  }

  XStringImpl<char> getStatistics(long* allocatedBytes) override {
    long bytes = static_cast<long>(store.capacity) * static_cast<long>(sizeof(TelemetryRecord)) + 24;
    long live = 0;
    for (int i = store.first; i < store.count; i++) {
      if (store.records[i % store.capacity].stamp > 0) live++;
    }
    *allocatedBytes += bytes;
    return formatTableStatistics(name, live, store.first, store.count, bytes);
  }
};

typedef DBTable<StringRecord> StringTable;
typedef DBTable<ThreadRecord> ThreadTable;
typedef DBTable<MethodRecord, RetainingChunkMap<MethodRecord> > MethodTable;
typedef DBTable<ThreadFrameRecord> ThreadFrameTable;
typedef DBTable<MonitorRecord> MonitorTable;
typedef DBTable<CpuProfilingRecord> CpuProfilingTable;
typedef DBTable<InstanceCountRecord> InstanceCountTable;
typedef DBTable<FrameRecord> FrameTable;
typedef DBTable<TableGenerationRecord> TableGenerationTable;
typedef DBTable<SnapshotRecord> SnapshotTable;
typedef DBTable<AllocInfoRecord> AllocInfoTable;
typedef DBTable<GenerationRecord> GenerationTable;
typedef DBTable<PropertyRecord> PropertyTable;
typedef DBTable<TelemetryRecord, XRollingArray<TelemetryRecord> > TelemetryTable;
typedef DBTable<ExceptionRecord> ExceptionTable;
typedef DBTable<EventRecord> EventRecordTable;
typedef DBTable<CodePointRecord> CodePointTable;
typedef DBTable<CallCountRecord> CallCountTable;
typedef DBTable<AllocPointRecord> AllocPointTable;
typedef DBTable<AllocObjectCountRecord> AllocObjectCountTable;
