#include "memory/HeapDumpWriter.h"

#include <unistd.h>

#include "db/DB.h"
#include "db/StringPool.h"
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/SnapshotWriter.h"
#include "memory/Generations.h"
#include "memory/HeapDump.h"
#include "memory/HeapDumpState.h"
#include "memory/ProgressHelper.h"
#include "memory/SnapshotHeader.h"
#include "memory/TableWriting.h"
#include "startup/AgentFlags.h"

namespace {

const int TABLES_RECORD_TAG = 0x25;
const TableSet ALL_TABLES = (1 << TABLE_COUNT) - 1;
const long HEADER_FLAG_NEW_FORMAT = 0x200;
const long HEADER_FLAG_ATTACHED = 0x4000;
const long HEADER_FLAG_STARTED_WITH_JVM = 0x8000;
const int STAMP_SLOTS = 32;

// Whatever way the write ends: the descriptor is closed, the progress
// helper and the heap dump's state released.
class WriteScope {
 public:
  explicit WriteScope(int descriptor) : fd(descriptor), helper(nullptr) {}
  ~WriteScope() {
    if (fd >= 0) close(fd);
    if (heapDump) endHeapDump();
    if (ourProgressHelper == helper) ourProgressHelper = nullptr;
    delete helper;
  }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

  int fd;
  ProgressHelper* helper;
  bool heapDump = false;
};

}  // namespace

XStringImpl<char> writeSnapshotNew(const LockHolder& lock, JNIEnv* env, int fd, int progressSocket,
                                   const XStringImpl<char>& path, long flags, InstanceCounting* counting) {
  WriteScope scope(fd);
  bool memory = (flags & SNAPSHOT_FLAG_MEMORY) != 0;
  Logger::messageWithStats(XStringImpl<char>("WSN: starting ") + path);
  DB* db = ourDB;
  if (db == nullptr) Logger::error("db is NULL", "HeapDumpWriter", __LINE__);

  XStringImpl<char> result;
  long segmentStart = 0;
  long placeholderEnd = 0;
  if (memory) {
    scope.heapDump = true;
    beginHeapDump();
  }
  Progress progress((flags & SNAPSHOT_FLAG_NO_PROGRESS) != 0 ? 0 : progressSocket, 0);
  {
    SnapshotWriter writer(fd, AbstractWriter::BIG_ENDIAN_ORDER);
    long headerFlags = flags | HEADER_FLAG_NEW_FORMAT |
                       ((ourCapabilities & CAPABILITY_ATTACH_MODE) != 0 ? HEADER_FLAG_ATTACHED
                                                                         : HEADER_FLAG_STARTED_WITH_JVM);
    writeSnapshotHeaderAndEventTableDescriptionsNew(db, writer, headerFlags, 4);
    // A memory snapshot finds out before any heap work whether the file
    // takes bytes at all: on a full disk this one write fails, and no
    // generation is added whose stamping would walk the heap.
    if (memory) writer.flush();

    ourReferenceCountEstimation = 0;
    scope.helper = new ProgressHelper(&progress);
    ourProgressHelper = scope.helper;
    reportProgress(&progress, 1);

    if (memory && !writer.failed()) {
      Logger::message("WSN: generation to be advanced...");
      // The numbering stamps the new generation with the dump ids: one heap walk less.
      Generations::addGeneration(lock, env, XStringImpl<char>("Captured snapshot ") + getFileName(path));
      deferGenerationStamp();
      Logger::messageWithStats("WSN: generation advanced");
    }

    writer.beginTag(TABLES_RECORD_TAG);
    writeTables(lock, env, counting, db, writer, ALL_TABLES, 10, memory ? 15 : 90, &progress, nullptr, true);
    writer.endTag();
    Logger::messageWithStats("WSN: tables written");

    // Rows changed from here on carry a stamp above the tables just written.
    int stamps[STAMP_SLOTS];
    for (int i = 0; i < STAMP_SLOTS; i++) stamps[i] = db->currentStamp;
    db->currentStamp++;

    // The tables reach the file before the heap walks begin: where that
    // write fails, the heap is not walked for the dump.
    if (memory) writer.flush();
    if (memory && !writer.failed()) {
      try {
        writeHeapDump(lock, env, db, path, writer, &progress, stamps, &segmentStart, &placeholderEnd);
      } catch (const HeapDumpFailure& failure) {
        result = failure.text;
      } catch (const KPXRuntimeException&) {
        // A failure kept by the numbering has a text for the user; others
        // are the caller's to report.
        if (heapFailureText() == nullptr) throw;
        result = *heapFailureText();
        clearHeapFailure();
      }
    }

    Logger::messageWithStats("WSN: heap segment closed");
    writer.flush();
    result.append(writer.errorText);
    // The writer is destroyed here; the descriptor is closed below.
  }
  close(scope.fd);
  scope.fd = -1;
  if (memory && result.length == 0) {
    try {
      result = patchHeapDump(env, path, segmentStart, placeholderEnd);
    } catch (const HeapDumpFailure& failure) {
      result = failure.text;
    }
  }
  Logger::messageWithStats("WSN: map done");
  if (memory && result.length == 0) result = appendHeapDumpClassReferences(path);
  if (memory) {
    endHeapDump();
    scope.heapDump = false;
  }

  StringPool::collectGarbageStrings(lock);
  delete scope.helper;
  scope.helper = nullptr;
  ourProgressHelper = nullptr;
  reportProgress(&progress, 99);
  Logger::messageWithStats("WSN: done");
  if (result.length > 0) Logger::messageWithStats(XStringImpl<char>("WSN: write error: ") + result);
  return result;
}
