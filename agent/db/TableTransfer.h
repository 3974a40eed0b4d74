// The table block every fixed table writes for the front end's transfer and
// for snapshot files: int count, then per selected record its index, stamp
// and, for a live record, its body. The writer decides the byte order. Only
// allocated chunks are visited, so an idle transfer of a sparse table costs
// one look per chunk slot.
#pragma once

#include "db/DBRecords.h"
#include "foundation/AbstractWriter.h"
#include "memory/Progress.h"

int x_abs(int value);

// Record bodies, one per record type, in the field order of the transfer.
void writeRecordBody(AbstractWriter& writer, const StringRecord& r);
void writeRecordBody(AbstractWriter& writer, const ThreadRecord& r);
void writeRecordBody(AbstractWriter& writer, const MethodRecord& r);
void writeRecordBody(AbstractWriter& writer, const ThreadFrameRecord& r);
void writeRecordBody(AbstractWriter& writer, const MonitorRecord& r);
void writeRecordBody(AbstractWriter& writer, const CpuProfilingRecord& r);
void writeRecordBody(AbstractWriter& writer, const InstanceCountRecord& r);
void writeRecordBody(AbstractWriter& writer, const FrameRecord& r);
void writeRecordBody(AbstractWriter& writer, const TableGenerationRecord& r);
void writeRecordBody(AbstractWriter& writer, const SnapshotRecord& r);
void writeRecordBody(AbstractWriter& writer, const AllocInfoRecord& r);
void writeRecordBody(AbstractWriter& writer, const GenerationRecord& r);
void writeRecordBody(AbstractWriter& writer, const PropertyRecord& r);
void writeRecordBody(AbstractWriter& writer, const ExceptionRecord& r);
void writeRecordBody(AbstractWriter& writer, const EventRecord& r);
void writeRecordBody(AbstractWriter& writer, const CodePointRecord& r);
void writeRecordBody(AbstractWriter& writer, const CallCountRecord& r);
void writeRecordBody(AbstractWriter& writer, const AllocPointRecord& r);
void writeRecordBody(AbstractWriter& writer, const AllocObjectCountRecord& r);
// Asserts more than 10 values ("DB" 861).
void writeRecordBody(AbstractWriter& writer, const TelemetryRecord& r);

// Fails without a progress object ("DB" 143).
void checkTransferProgress(Progress* progress);
// Reports the k-th of n entries of the range when it passes the last report.
void reportTransferProgress(Progress* progress, int from, int to, long k, long n);

// The block of a chunk store (XIntChunkMap or RetainingChunkMap): records
// present with |stamp| > sinceStamp, in index order.
template <class S>
void writeChunkTable(S& store, AbstractWriter& writer, int sinceStamp, int progressFrom, int progressTo,
                     Progress* progress) {
  checkTransferProgress(progress);
  if (store.capacity <= 0) {
    writer.writeInt(0);
    return;
  }
  const int templateStamp = store.templateRecord.stamp;
  long n = 0;
  for (int c = 0; c < store.chunkCount; c++) {
    auto* chunk = store.chunks[c];
    if (chunk == nullptr) continue;
    for (int s = 0; s < S::CHUNK_SIZE; s++) {
      int stamp = chunk[s].stamp;
      if (stamp != templateStamp && x_abs(stamp) > sinceStamp) n++;
    }
  }
  writer.writeInt(static_cast<int>(n));
  long k = 0;
  for (int c = 0; c < store.chunkCount && k < n; c++) {
    auto* chunk = store.chunks[c];
    if (chunk == nullptr) continue;
    for (int s = 0; s < S::CHUNK_SIZE && k < n; s++) {
      const auto& record = chunk[s];
      if (record.stamp == templateStamp || x_abs(record.stamp) <= sinceStamp) continue;
      writer.writeInt(c * S::CHUNK_SIZE + s);
      writer.writeInt(record.stamp);
      if (record.stamp > 0) writeRecordBody(writer, record);
      reportTransferProgress(progress, progressFrom, progressTo, k, n);
      k++;
    }
  }
}
