// The table block every fixed table writes for the front end's transfer and
// for snapshot files: int count, then per selected record its index, stamp
// and, for a live record, its body. The writer decides the byte order. Only
// allocated chunks are visited, so an idle transfer of a sparse table costs
// one look per chunk slot.
#pragma once

#include <cstring>
#include <type_traits>

#include "db/DBRecords.h"
#include "foundation/Logger.h"
#include "foundation/AbstractWriter.h"
#include "memory/Progress.h"


// Where fixed-size entries go: straight into the writer's buffer, in its
// byte order, when the buffer has room (the common case), else through the
// writer's own calls.
class EntryEncoder {
 public:
  explicit EntryEncoder(AbstractWriter& writer)
      : myWriter(writer), myLittle(writer.byteOrder == AbstractWriter::LITTLE_ENDIAN_ORDER), myPos(nullptr) {}

  // Room for `size` bytes, flushing first when needed; false when the
  // buffer cannot hold them at all.
  bool reserve(int size) {
    if (size >= myWriter.bufferSize) return false;
    if (myWriter.used + size >= myWriter.bufferSize) {
      myWriter.flush();
      if (myWriter.used != 0) Logger::error("assertion failed", "SnapshotWriter", 30);
    }
    myPos = myWriter.buffer + myWriter.used;
    return true;
  }
  void writeInt(int value) {
    unsigned int v = static_cast<unsigned int>(value);
    if (!myLittle) v = __builtin_bswap32(v);
    std::memcpy(myPos, &v, 4);
    myPos += 4;
  }
  void writeLong(long value) {
    unsigned long v = static_cast<unsigned long>(value);
    if (!myLittle) v = __builtin_bswap64(v);
    std::memcpy(myPos, &v, 8);
    myPos += 8;
  }
  void commit() { myWriter.used = static_cast<int>(myPos - myWriter.buffer); }

 private:
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stores assume a little-endian host");
  AbstractWriter& myWriter;
  bool myLittle;
  unsigned char* myPos;
};

// Body size in bytes of a fixed-size record type; -1 for variable ones.
template <class R>
struct FixedBody {
  static constexpr int size = -1;
};
#define KPX_FIXED_BODY(R, bytes)                \
  template <>                                   \
  struct FixedBody<R> {                         \
    static constexpr int size = bytes;          \
  };
KPX_FIXED_BODY(ThreadRecord, 44)
KPX_FIXED_BODY(MethodRecord, 24)
KPX_FIXED_BODY(ThreadFrameRecord, 8)
KPX_FIXED_BODY(MonitorRecord, 32)
KPX_FIXED_BODY(CpuProfilingRecord, 16)
KPX_FIXED_BODY(InstanceCountRecord, 16)
KPX_FIXED_BODY(FrameRecord, 16)
KPX_FIXED_BODY(TableGenerationRecord, 0)
KPX_FIXED_BODY(SnapshotRecord, 12)
KPX_FIXED_BODY(AllocInfoRecord, 24)
KPX_FIXED_BODY(GenerationRecord, 12)
KPX_FIXED_BODY(PropertyRecord, 8)
KPX_FIXED_BODY(ExceptionRecord, 24)
KPX_FIXED_BODY(CodePointRecord, 8)
KPX_FIXED_BODY(CallCountRecord, 8)
KPX_FIXED_BODY(AllocPointRecord, 8)
KPX_FIXED_BODY(AllocObjectCountRecord, 8)
#undef KPX_FIXED_BODY

// Record bodies in the field order of the transfer; Out is a writer or an
// encoder.
template <class Out>
void writeRecordBody(Out& out, const ThreadRecord& r) {
  out.writeInt(r.name);
  out.writeInt(r.groupName);
  out.writeInt(r.tfiIndex);
  out.writeInt(r.trn);
  out.writeLong(r.nativeThreadId);
  out.writeInt(r.daemon);
  out.writeLong(r.startUptimeNs);
  out.writeLong(r.endUptimeNs);
}
template <class Out>
void writeRecordBody(Out& out, const MethodRecord& r) {
  out.writeInt(r.methodName);
  out.writeInt(r.parameters);
  out.writeInt(r.className);
  out.writeInt(r.returnType);
  out.writeInt(r.sourceName);
  out.writeInt(r.flags);
}
template <class Out>
void writeRecordBody(Out& out, const ThreadFrameRecord& r) {
  out.writeInt(r.thread);
  out.writeInt(r.frame);
}
template <class Out>
void writeRecordBody(Out& out, const MonitorRecord& r) {
  out.writeInt(r.trn);
  out.writeInt(r.frame);
  out.writeInt(r.ownerTrn);
  out.writeInt(r.className);
  out.writeLong(r.waitTimeNs);
  out.writeLong(r.waitCount);
}
template <class Out>
void writeRecordBody(Out& out, const CpuProfilingRecord& r) {
  out.writeLong(r.timeNs);
  out.writeLong(r.invocations);
}
template <class Out>
void writeRecordBody(Out& out, const InstanceCountRecord& r) {
  out.writeInt(r.className);
  out.writeInt(r.instances);
  out.writeLong(r.size);
}
template <class Out>
void writeRecordBody(Out& out, const FrameRecord& r) {
  out.writeInt(r.parent);
  out.writeInt(r.codePoint);
  out.writeInt(r.firstChild);
  out.writeInt(r.nextSibling);
}
template <class Out>
void writeRecordBody(Out&, const TableGenerationRecord&) {}
template <class Out>
void writeRecordBody(Out& out, const SnapshotRecord& r) {
  out.writeInt(r.path);
  out.writeLong(r.flags);
}
template <class Out>
void writeRecordBody(Out& out, const AllocInfoRecord& r) {
  out.writeLong(r.objectCount);
  out.writeLong(r.totalSize);
  out.writeLong(r.accumulatedAgeMs);
}
template <class Out>
void writeRecordBody(Out& out, const GenerationRecord& r) {
  out.writeInt(r.description);
  out.writeLong(r.startUptimeMs);
}
template <class Out>
void writeRecordBody(Out& out, const PropertyRecord& r) {
  out.writeInt(r.name);
  out.writeInt(r.value);
}
template <class Out>
void writeRecordBody(Out& out, const ExceptionRecord& r) {
  out.writeInt(r.trn);
  out.writeInt(r.throwFrame);
  out.writeInt(r.catchFrame);
  out.writeInt(r.className);
  out.writeLong(r.count);
}
template <class Out>
void writeRecordBody(Out& out, const CodePointRecord& r) {
  out.writeInt(r.method);
  out.writeInt(r.line);
}
// The transfer carries the calls and objects counted since the last clearing.
template <class Out>
void writeRecordBody(Out& out, const CallCountRecord& r) {
  out.writeLong(r.count - r.base);
}
template <class Out>
void writeRecordBody(Out& out, const AllocPointRecord& r) {
  out.writeInt(r.codePoint);
  out.writeInt(r.className);
}
template <class Out>
void writeRecordBody(Out& out, const AllocObjectCountRecord& r) {
  out.writeLong(r.count - r.base);
}
// Variable-size bodies.
void writeRecordBody(AbstractWriter& writer, const StringRecord& r);
void writeRecordBody(AbstractWriter& writer, const EventRecord& r);
// Asserts more than 10 values ("DB" 861).
void writeRecordBody(AbstractWriter& writer, const TelemetryRecord& r);

// Fails without a progress object ("DB" 143).
void checkTransferProgress(Progress* progress);
// Reports the k-th of n entries of the range when it passes the last report.
void reportTransferProgress(Progress* progress, int from, int to, long k, long n);

inline int stampAge(int stamp) { return stamp >= 0 ? stamp : -stamp; }

// The block of a chunk store (XIntChunkMap or RetainingChunkMap): records
// present with |stamp| > sinceStamp, in index order.
template <class S>
void writeChunkTable(S& store, AbstractWriter& writer, int sinceStamp, int progressFrom, int progressTo,
                     Progress* progress) {
  typedef std::remove_reference_t<decltype(*store.chunks[0])> R;
  constexpr int body = FixedBody<R>::size;
  checkTransferProgress(progress);
  if (store.capacity <= 0) {
    writer.writeInt(0);
    return;
  }
  const int templateStamp = store.templateRecord.stamp;
  long n = 0;
  for (int c = 0; c < store.chunkCount; c++) {
    const R* chunk = store.chunks[c];
    if (chunk == nullptr) continue;
    for (int s = 0; s < S::CHUNK_SIZE; s++) {
      int stamp = chunk[s].stamp;
      if (stamp != templateStamp && stampAge(stamp) > sinceStamp) n++;
    }
  }
  writer.writeInt(static_cast<int>(n));
  EntryEncoder encoder(writer);
  // An empty range (the transfer's) can only report its first entry: no
  // division per entry then.
  const bool everyEntryReports = progressFrom != progressTo;
  long k = 0;
  for (int c = 0; c < store.chunkCount && k < n; c++) {
    const R* chunk = store.chunks[c];
    if (chunk == nullptr) continue;
    if constexpr (body >= 0) {
      // Room for the whole chunk at once: its entries go in without checks.
      if (encoder.reserve(S::CHUNK_SIZE * (8 + body))) {
        for (int s = 0; s < S::CHUNK_SIZE && k < n; s++) {
          const R& record = chunk[s];
          if (record.stamp == templateStamp || stampAge(record.stamp) <= sinceStamp) continue;
          encoder.writeInt(c * S::CHUNK_SIZE + s);
          encoder.writeInt(record.stamp);
          if (record.stamp > 0) writeRecordBody(encoder, record);
          if (everyEntryReports || k == 0) reportTransferProgress(progress, progressFrom, progressTo, k, n);
          k++;
        }
        encoder.commit();
        continue;
      }
    }
    for (int s = 0; s < S::CHUNK_SIZE && k < n; s++) {
      const R& record = chunk[s];
      if (record.stamp == templateStamp || stampAge(record.stamp) <= sinceStamp) continue;
      writer.writeInt(c * S::CHUNK_SIZE + s);
      writer.writeInt(record.stamp);
      if (record.stamp > 0) writeRecordBody(writer, record);
      if (everyEntryReports || k == 0) reportTransferProgress(progress, progressFrom, progressTo, k, n);
      k++;
    }
  }
}
