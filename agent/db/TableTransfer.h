// The table block every fixed table writes for the front end's transfer and
// for snapshot files: int count, then per selected record its index, stamp
// and, for a live record, its body. The writer decides the byte order. Only
// allocated chunks are visited, so an idle transfer of a sparse table costs
// one look per chunk slot; long runs of chunks are encoded by the caller and
// helper threads at once, since one core's memory bandwidth bounds the lock
// holder.
#pragma once

#include <cstring>
#include <type_traits>

#include "db/DBRecords.h"
#include "foundation/Logger.h"
#include "foundation/AbstractWriter.h"
#include "foundation/ParallelParts.h"
#include "memory/Progress.h"


// Fixed-size entries stored straight into a run of the writer's buffer
// that was reserved for them, in the byte order LITTLE says.
template <bool LITTLE>
class EntryEncoder {
 public:
  explicit EntryEncoder(unsigned char* at) : myPos(at) {}
  void writeInt(int value) {
    unsigned int v = static_cast<unsigned int>(value);
    if (!LITTLE) v = __builtin_bswap32(v);
    std::memcpy(myPos, &v, 4);
    myPos += 4;
  }
  void writeLong(long value) {
    unsigned long v = static_cast<unsigned long>(value);
    if (!LITTLE) v = __builtin_bswap64(v);
    std::memcpy(myPos, &v, 8);
    myPos += 8;
  }
  unsigned char* position() const { return myPos; }

 private:
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stores assume a little-endian host");
  unsigned char* myPos;
};

// Room for `size` more bytes in the writer's buffer, flushing first when
// they would reach its last byte (the flush rule of the values they hold);
// false when even an empty buffer is too small.
inline bool reserveEntries(AbstractWriter& writer, long size) {
  if (size >= writer.bufferSize) return false;
  if (writer.used + size >= writer.bufferSize) {
    writer.flushFull();
    if (writer.used != 0) Logger::error("assertion failed", "SnapshotWriter", 30);
    // A spilling writer may go on in a smaller part of its buffer.
    if (size >= writer.bufferSize) return false;
  }
  return true;
}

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
inline void writeRecordBody(Out& out, const ThreadRecord& r) {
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
inline void writeRecordBody(Out& out, const MethodRecord& r) {
  out.writeInt(r.methodName);
  out.writeInt(r.parameters);
  out.writeInt(r.className);
  out.writeInt(r.returnType);
  out.writeInt(r.sourceName);
  out.writeInt(r.flags);
}
template <class Out>
inline void writeRecordBody(Out& out, const ThreadFrameRecord& r) {
  out.writeInt(r.thread);
  out.writeInt(r.frame);
}
template <class Out>
inline void writeRecordBody(Out& out, const MonitorRecord& r) {
  out.writeInt(r.trn);
  out.writeInt(r.frame);
  out.writeInt(r.ownerTrn);
  out.writeInt(r.className);
  out.writeLong(r.waitTimeNs);
  out.writeLong(r.waitCount);
}
template <class Out>
inline void writeRecordBody(Out& out, const CpuProfilingRecord& r) {
  out.writeLong(r.timeNs);
  out.writeLong(r.invocations);
}
template <class Out>
inline void writeRecordBody(Out& out, const InstanceCountRecord& r) {
  out.writeInt(r.className);
  out.writeInt(r.instances);
  out.writeLong(r.size);
}
template <class Out>
inline void writeRecordBody(Out& out, const FrameRecord& r) {
  out.writeInt(r.parent);
  out.writeInt(r.codePoint);
  out.writeInt(r.firstChild);
  out.writeInt(r.nextSibling);
}
template <class Out>
inline void writeRecordBody(Out&, const TableGenerationRecord&) {}
template <class Out>
inline void writeRecordBody(Out& out, const SnapshotRecord& r) {
  out.writeInt(r.path);
  out.writeLong(r.flags);
}
template <class Out>
inline void writeRecordBody(Out& out, const AllocInfoRecord& r) {
  out.writeLong(r.objectCount);
  out.writeLong(r.totalSize);
  out.writeLong(r.accumulatedAgeMs);
}
template <class Out>
inline void writeRecordBody(Out& out, const GenerationRecord& r) {
  out.writeInt(r.description);
  out.writeLong(r.startUptimeMs);
}
template <class Out>
inline void writeRecordBody(Out& out, const PropertyRecord& r) {
  out.writeInt(r.name);
  out.writeInt(r.value);
}
template <class Out>
inline void writeRecordBody(Out& out, const ExceptionRecord& r) {
  out.writeInt(r.trn);
  out.writeInt(r.throwFrame);
  out.writeInt(r.catchFrame);
  out.writeInt(r.className);
  out.writeLong(r.count);
}
template <class Out>
inline void writeRecordBody(Out& out, const CodePointRecord& r) {
  out.writeInt(r.method);
  out.writeInt(r.line);
}
// The transfer carries the calls and objects counted since the last clearing.
template <class Out>
inline void writeRecordBody(Out& out, const CallCountRecord& r) {
  out.writeLong(r.count - r.base);
}
template <class Out>
inline void writeRecordBody(Out& out, const AllocPointRecord& r) {
  out.writeInt(r.codePoint);
  out.writeInt(r.className);
}
template <class Out>
inline void writeRecordBody(Out& out, const AllocObjectCountRecord& r) {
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

// The selected entries of a chunk when no progress is reported: the record
// and the count live in locals, so the byte stores into the buffer force
// no reloads. Returns the end of what was written and adds the count to *k.
template <bool LITTLE, class R, class Selected>
inline unsigned char* encodeEntries(unsigned char* at, const R* chunk, int chunkSize, int firstIndex,
                                    Selected selected, long* k) {
  unsigned char* p = at;
  long entries = 0;
  for (int s = 0; s < chunkSize; s++) {
    const R record = chunk[s];
    if (!selected(record.stamp)) continue;
    EntryEncoder<LITTLE> encoder(p);
    encoder.writeInt(firstIndex + s);
    encoder.writeInt(record.stamp);
    if (record.stamp > 0) writeRecordBody(encoder, record);
    p = encoder.position();
    entries++;
  }
  *k += entries;
  return p;
}

// The entries of one chunk whose stamps `selected` passes, encoded into
// the buffer run at `at`; returns the end of what was written and adds the
// number of entries to *k, reporting progress per entry when asked.
template <bool LITTLE, class R, class Selected>
inline unsigned char* encodeChunk(unsigned char* at, const R* chunk, int chunkSize, int firstIndex,
                                  Selected selected, long* k, bool everyEntryReports, Progress* progress,
                                  int progressFrom, int progressTo, long n) {
  // Past the first entry an empty progress range has nothing to report.
  if (!everyEntryReports && *k > 0) return encodeEntries<LITTLE>(at, chunk, chunkSize, firstIndex, selected, k);
  EntryEncoder<LITTLE> encoder(at);
  for (int s = 0; s < chunkSize; s++) {
    const R& record = chunk[s];
    if (!selected(record.stamp)) continue;
    encoder.writeInt(firstIndex + s);
    encoder.writeInt(record.stamp);
    if (record.stamp > 0) writeRecordBody(encoder, record);
    if (everyEntryReports || *k == 0) reportTransferProgress(progress, progressFrom, progressTo, *k, n);
    ++*k;
  }
  return encoder.position();
}

// Chunks are separate allocations: the next one's lines are asked for
// while one is encoded.
template <class R>
inline void prefetchChunk(const R* chunk, int chunkSize) {
  if (chunk == nullptr) return;
  const char* at = reinterpret_cast<const char*>(chunk);
  for (long line = 0; line < static_cast<long>(sizeof(R)) * chunkSize; line += 64) __builtin_prefetch(at + line);
}

// The selected entries of the chunks from `from` up to `to` (absent ones
// skipped), as encodeEntries writes them.
template <bool LITTLE, class R, class Selected>
inline unsigned char* encodeChunkRun(unsigned char* at, R* const* chunks, int chunkSize, int from, int to,
                                     Selected selected, long* k) {
  for (int c = from; c < to; c++) {
    if (chunks[c] == nullptr) continue;
    if (c + 1 < to) prefetchChunk(chunks[c + 1], chunkSize);
    at = encodeEntries<LITTLE>(at, chunks[c], chunkSize, c * chunkSize, selected, k);
  }
  return at;
}

// A run of chunks encoded by several threads at once: each part starts
// where the entries before it would end at most, and the parts close up
// afterwards (they do not move at all when every entry is selected).
template <bool LITTLE, class R, class Selected>
struct ParallelChunkRun {
  R* const* chunks;
  int chunkSize;
  Selected selected;
  int bounds[ParallelParts::MAX_PARTS + 1];
  unsigned char* starts[ParallelParts::MAX_PARTS];
  unsigned char* ends[ParallelParts::MAX_PARTS];
  long entries[ParallelParts::MAX_PARTS];

  static void encodePart(void* self, int p) {
    ParallelChunkRun& run = *static_cast<ParallelChunkRun*>(self);
    run.entries[p] = 0;
    run.ends[p] = encodeChunkRun<LITTLE>(run.starts[p], run.chunks, run.chunkSize, run.bounds[p], run.bounds[p + 1],
                                         run.selected, &run.entries[p]);
  }
};

// Encodes the chunks from `first` on in parallel, as many as the room left
// in the writer's buffer surely holds, when there are enough of them to
// share; answers the chunk after the last one encoded, or `first` when it
// left them all to the caller. *width is the threads to use, 0 until asked.
template <class R, class Selected>
int encodeChunksInParallel(AbstractWriter& writer, R* const* chunks, int chunkCount, int chunkSize, int bodySize,
                           int first, Selected selected, long* k, int* width) {
  const long most = static_cast<long>(chunkSize) * (8 + bodySize);
  // Fewer chunks are not worth the hand-offs.
  const int fewest = 16;
  // Near the buffer's end the caller's exact sizes decide when to flush.
  if (writer.used + most * fewest >= writer.bufferSize) return first;
  const long fits = (writer.bufferSize - 1 - writer.used) / most;
  int last = first;
  long present = 0;
  while (last < chunkCount && present < fits) {
    if (chunks[last] != nullptr) present++;
    last++;
  }
  if (present < fewest) return first;
  if (*width == 0) *width = ParallelParts::width();
  const int parts = *width;
  if (parts <= 1) return first;
  auto encode = [&](auto run) {
    unsigned char* at = writer.buffer + writer.used;
    int c = first;
    long before = 0;
    for (int p = 0; p < parts; p++) {
      run.bounds[p] = c;
      run.starts[p] = at + before * most;
      for (long share = present * (p + 1) / parts - before; share > 0; c++) {
        if (chunks[c] == nullptr) continue;
        share--;
        before++;
      }
    }
    run.bounds[parts] = last;
    ParallelParts::run(parts, decltype(run)::encodePart, &run);
    unsigned char* end = run.starts[0];
    for (int p = 0; p < parts; p++) {
      long length = run.ends[p] - run.starts[p];
      if (end != run.starts[p]) std::memmove(end, run.starts[p], static_cast<size_t>(length));
      end += length;
      *k += run.entries[p];
    }
    writer.used = end - writer.buffer;
  };
  if (writer.byteOrder == AbstractWriter::LITTLE_ENDIAN_ORDER) {
    encode(ParallelChunkRun<true, R, Selected>{chunks, chunkSize, selected, {}, {}, {}, {}});
  } else {
    encode(ParallelChunkRun<false, R, Selected>{chunks, chunkSize, selected, {}, {}, {}, {}});
  }
  return last;
}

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
  auto selected = [templateStamp, sinceStamp](int stamp) {
    return stamp != templateStamp && stampAge(stamp) > sinceStamp;
  };
  // An empty progress range (the transfer's) reports only its first entry,
  // at the range's start: then a writer that can patch takes the count
  // after the entries, which saves a pass over every stamp.
  const bool everyEntryReports = progressFrom != progressTo;
  const long countAt = everyEntryReports ? -1 : writer.streamPosition();
  long n = 0;
  if (countAt == -1) {
    for (int c = 0; c < store.chunkCount; c++) {
      const R* chunk = store.chunks[c];
      if (chunk == nullptr) continue;
      for (int s = 0; s < S::CHUNK_SIZE; s++) {
        if (selected(chunk[s].stamp)) n++;
      }
    }
  }
  writer.writeInt(static_cast<int>(n));
  // For the single report of an empty range any positive total will do.
  const long total = countAt == -1 ? n : 1;
  const bool little = writer.byteOrder == AbstractWriter::LITTLE_ENDIAN_ORDER;
  long k = 0;
  // Long runs of chunks are shared between threads past the single report.
  int width = countAt != -1 ? 0 : 1;
  for (int c = 0; c < store.chunkCount && (countAt != -1 || k < n); c++) {
    const R* chunk = store.chunks[c];
    if (chunk == nullptr) continue;
    if constexpr (body >= 0) {
      if (width != 1 && k > 0) {
        int next = encodeChunksInParallel(writer, store.chunks, store.chunkCount, S::CHUNK_SIZE, body, c, selected,
                                          &k, &width);
        if (next > c) {
          c = next - 1;
          continue;
        }
      }
    }
    if (c + 1 < store.chunkCount) prefetchChunk(store.chunks[c + 1], S::CHUNK_SIZE);
    if constexpr (body >= 0) {
      // Room for the chunk's entries first, then they go in without checks.
      // Near the buffer's end their exact size decides, so that a transfer
      // that fits the buffer never flushes.
      long size = static_cast<long>(S::CHUNK_SIZE) * (8 + body);
      if (writer.used + size >= writer.bufferSize) {
        long entries = 0;
        long live = 0;
        for (int s = 0; s < S::CHUNK_SIZE; s++) {
          int stamp = chunk[s].stamp;
          if (!selected(stamp)) continue;
          entries++;
          if (stamp > 0) live++;
        }
        if (entries == 0) continue;
        size = entries * 8 + live * body;
      }
      if (reserveEntries(writer, size)) {
        unsigned char* at = writer.buffer + writer.used;
        int first = c * S::CHUNK_SIZE;
        unsigned char* end =
            little ? encodeChunk<true>(at, chunk, S::CHUNK_SIZE, first, selected, &k, everyEntryReports, progress,
                                       progressFrom, progressTo, total)
                   : encodeChunk<false>(at, chunk, S::CHUNK_SIZE, first, selected, &k, everyEntryReports, progress,
                                        progressFrom, progressTo, total);
        writer.used = static_cast<int>(end - writer.buffer);
        continue;
      }
    }
    for (int s = 0; s < S::CHUNK_SIZE; s++) {
      const R& record = chunk[s];
      if (!selected(record.stamp)) continue;
      writer.writeInt(c * S::CHUNK_SIZE + s);
      writer.writeInt(record.stamp);
      if (record.stamp > 0) writeRecordBody(writer, record);
      if (everyEntryReports || k == 0) reportTransferProgress(progress, progressFrom, progressTo, k, total);
      k++;
    }
  }
  if (countAt != -1) writer.patchInt(countAt, static_cast<int>(k));
}
