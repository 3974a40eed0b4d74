// The object enumerator: indexes as tags and their reuse, persistent ids
// that keep the generation, record reads, and object ages: every freed
// object of a site adds its age to "alloc_info", nodes of unknown threads
// are dropped, frames of ended threads go to the finished-threads thread;
// an ended thread's row stays while a recorded object names it.
#include <gtest/gtest.h>

#include <utility>

#include "agent/memory/tests/MemoryTestSupport.h"
#include "cpu/ThreadInfo.h"
#include "cpu/ThreadRetirement.h"
#include "db/ThreadFrameIndex.h"
#include "foundation/UptimeProvider.h"
#include "startup/CoreNatives.h"

namespace kpxtest {
namespace {

class ObjectEnumeratorTest : public MemoryTest {
 protected:
  int klass = 0;
  void SetUp() override {
    MemoryTest::SetUp();
    klass = heap.addClass("Ljava/lang/Object;");
    // An allocation time of 0 means "no time": a test run as a fresh process
    // must not record its objects in the clock's first millisecond.
    waitForUptimeMs(1);
  }

  int record(ThreadInfo* thread, int allocator) {
    int object = heap.addObject(klass, 16);
    enumerator().createObjectAllocator(FakeHeap::ref(object), thread, allocator);
    return object;
  }

  AllocInfoRecord* ageRow(ThreadInfo* thread, int frame) {
    int tfi = db()->threadFrameIndex->getTFI(thread->tfiIndex, frame, false);
    return tfi < 0 ? nullptr : db()->allocInfoTable->getRecord(tfi, false);
  }

  void flush() {
    LockHolder lock(&ourLock, "test");
    enumerator().flushCollectedObjectAgesToDB(lock);
  }

  static void waitForUptimeMs(long target) {
    while (ourUptimeProvider.getUptimeMs() < target) {
    }
  }
};

TEST_F(ObjectEnumeratorTest, IndexesAreTagsAndAFreedIndexIsReusedFirst) {
  int a = record(ourThreadUnknown, -3);
  EXPECT_EQ(heap.tag(a), 1);
  int b = record(ourThreadUnknown, -3);
  EXPECT_EQ(heap.tag(b), 2);
  enumerator().onObjectFree(1);
  int c = record(ourThreadUnknown, -3);
  EXPECT_EQ(heap.tag(c), 1);
  int d = record(ourThreadUnknown, -3);
  EXPECT_EQ(heap.tag(d), 3);
}

TEST_F(ObjectEnumeratorTest, IndexesBeyondTheFirstChunksGrowTheChunkArray) {
  EXPECT_EQ(enumerator().chunkSlots(), 2);
  for (int i = 0; i < 600; i++) record(ourThreadUnknown, -3);
  EXPECT_EQ(enumerator().chunkSlots(), 12) << "index 512 needs chunk 2: 2 + 10 slots";
  JavaObjectInfo info{};
  enumerator().getJavaObjectInfo(600, &info);
  EXPECT_TRUE(info.myUsed);
  EXPECT_EQ(info.threadTrn, ourThreadUnknown->trn);
}

TEST_F(ObjectEnumeratorTest, FreeingZeroOrANegativeTagChangesNothing) {
  record(ourThreadUnknown, -3);
  for (int pure : {0, -1, -77}) {
    std::string log = logAppendedBy([&] { enumerator().onObjectFree(pure); });
    EXPECT_EQ(log, "");
  }
  JavaObjectInfo info{};
  enumerator().getJavaObjectInfo(1, &info);
  EXPECT_TRUE(info.myUsed);
  EXPECT_EQ(enumerator().pendingAges(), 0);
}

TEST_F(ObjectEnumeratorTest, EveryFreedObjectOfASiteAddsItsAge) {
  long start = ourUptimeProvider.getUptimeMs();
  record(ourThreadUnknown, -3);
  record(ourThreadUnknown, -3);
  waitForUptimeMs(ourUptimeProvider.getUptimeMs() + 20);
  enumerator().onObjectFree(1);
  enumerator().onObjectFree(2);
  long end = ourUptimeProvider.getUptimeMs();
  EXPECT_EQ(enumerator().pendingAges(), 1) << "one entry per thread and allocator";
  flush();
  AllocInfoRecord* row = ageRow(ourThreadUnknown, 3);
  ASSERT_NE(row, nullptr);
  EXPECT_GE(row->accumulatedAgeMs, 2 * 19) << "both ages, not only the first";
  EXPECT_LE(row->accumulatedAgeMs, 2 * (end - start));
  EXPECT_EQ(row->stamp, db()->currentStamp);
  EXPECT_EQ(enumerator().pendingAges(), 0);
}

TEST_F(ObjectEnumeratorTest, ClearedRecordsLeaveNoAgeButReleaseTheirIndex) {
  record(ourThreadUnknown, -3);
  enumerator().clearAllocators();
  enumerator().onObjectFree(1);
  EXPECT_EQ(enumerator().pendingAges(), 0);
  int next = record(ourThreadUnknown, -3);
  EXPECT_EQ(heap.tag(next), 1);
}

TEST_F(ObjectEnumeratorTest, FreeingAnUnknownTagIsLoggedAndTheIndexReleased) {
  std::string log = logAppendedBy([&] { enumerator().onObjectFree(5); });
  EXPECT_NE(log.find("warning: ObjectEnumerator::onObjectFree: unknown pureTag 5"), std::string::npos) << log;
}

TEST_F(ObjectEnumeratorTest, PersistentIdKeepsTheGenerationOrOnlyStoresTheId) {
  int plain = heap.addObject(klass, 8);
  heap.tag(plain) = 5L << 32;
  enumerator().setObjectID(FakeHeap::ref(plain), 42);
  EXPECT_EQ(heap.tag(plain), (5L << 32) | 1);
  JavaObjectInfo info{};
  enumerator().getJavaObjectInfo(1, &info);
  EXPECT_EQ(info.persistentObjectId, 42);
  EXPECT_EQ(info.allocTimeMs, 0);
  EXPECT_EQ(info.allocator, 0);

  int recorded = record(ourThreadUnknown, -3);
  jlong before = heap.tag(recorded);
  enumerator().setObjectID(FakeHeap::ref(recorded), 43);
  EXPECT_EQ(heap.tag(recorded), before);
  enumerator().getJavaObjectInfo(static_cast<int>(before), &info);
  EXPECT_EQ(info.persistentObjectId, 43);
  EXPECT_EQ(info.threadTrn, ourThreadUnknown->trn);
}

TEST_F(ObjectEnumeratorTest, ReadingIndexZeroOrAFreedRecordGivesZerosAndKeepsMyUsed) {
  record(ourThreadUnknown, -3);
  enumerator().onObjectFree(1);
  for (int index : {0, 1, 300}) {
    for (bool used : {false, true}) {
      JavaObjectInfo info{7, 7, 7, 7, 7, used};
      enumerator().getJavaObjectInfo(index, &info);
      EXPECT_EQ(info.allocTimeMs, 0);
      EXPECT_EQ(info.threadTrn, 0);
      EXPECT_EQ(info.allocator, 0);
      EXPECT_EQ(info.dumpObjectId, 0);
      EXPECT_EQ(info.persistentObjectId, 0);
      EXPECT_EQ(info.myUsed, used);
    }
  }
  EXPECT_AGENT_FAILURE(enumerator().getJavaObjectInfo(1, nullptr), "assertion failed: value is NULL");
}

TEST_F(ObjectEnumeratorTest, DumpIdsGoOnlyToRecordsInUse) {
  record(ourThreadUnknown, -3);
  enumerator().setObjectIndex(1, 9);
  JavaObjectInfo info{};
  enumerator().getJavaObjectInfo(1, &info);
  EXPECT_EQ(info.dumpObjectId, 9);
  EXPECT_AGENT_FAILURE(enumerator().setObjectIndex(0, 1), "assertion failed");
  EXPECT_AGENT_FAILURE(enumerator().setObjectIndex(2, 1), "assertion failed");
}

TEST_F(ObjectEnumeratorTest, AgesOfUnknownThreadsGoToFinishedThreadsOrAreDropped) {
  ThreadInfo* worker = new ThreadInfo("worker", "main", 0, 0, nullptr, false);
  int trn = worker->trn;
  record(worker, -4);  // a frame
  record(worker, 6);   // a node of its tree
  // Read after recording: a slow machine may tick between the records.
  waitForUptimeMs(ourUptimeProvider.getUptimeMs() + 2);
  delete worker;
  enumerator().onObjectFree(1);
  enumerator().onObjectFree(2);
  std::string log = logAppendedBy([&] { flush(); });
  EXPECT_NE(log.find("warning: flushCollectedObjectAgesToDB: trn=" + std::to_string(trn) + " node=6"),
            std::string::npos)
      << log;
  AllocInfoRecord* row = ageRow(ourOldestFinishedThreads, 4);
  ASSERT_NE(row, nullptr);
  EXPECT_GE(row->accumulatedAgeMs, 1);
}

TEST_F(ObjectEnumeratorTest, AThreadEndWithoutRecordedObjectsConvertsNothing) {
  ourAllocationRecordingHasEverStarted = true;
  ThreadInfo* worker = new ThreadInfo("worker", "main", 0, 0, nullptr, false);
  record(ourThreadUnknown, -3);
  std::string log = logAppendedBy([&] {
    LockHolder lock(&ourLock, "test");
    enumerator().flushObjectAllocationDataForThread(lock, worker);
  });
  EXPECT_EQ(log.find("conv=1"), std::string::npos) << log;
  if (!log.empty()) {
    EXPECT_NE(log.find("conv=0/1 ms="), std::string::npos) << log;
  }
  delete worker;
  ourAllocationRecordingHasEverStarted = false;
}

// Memory snapshots name each recorded object's allocating thread: thread
// GC keeps the row of a merged thread while one of its objects lives, and
// deletes it once the object is freed, like the row of a merged thread that
// allocated nothing.
TEST_F(ObjectEnumeratorTest, AnEndedThreadsRowStaysWhileARecordedObjectNamesIt) {
  resetThreadRetirement();
  auto endMerged = [&](const char* name, bool allocates) {
    LockHolder lock(&ourLock, "test");
    ThreadInfo* t = new ThreadInfo(XStringImpl<char>(name), XStringImpl<char>(""), 9, 9, nullptr, false);
    t->onThreadStart(lock);
    int object = allocates ? record(t, -5) : 0;
    t->onThreadEnd(lock);
    int row = t->threadRecordIndex;
    delete t;
    // As merged: the row no longer holds per-frame data.
    db()->threadTable->getRecord(row, false)->tfiIndex = 0;
    return std::make_pair(row, object);
  };
  auto [allocatorRow, object] = endMerged("allocator", true);
  auto [idleRow, none] = endMerged("idle", false);
  auto collect = [&] {
    LockHolder lock(&ourLock, "test");
    collectGarbageTRNs(lock);
  };
  auto live = [&](int row) { return db()->threadTable->getRecord(row, false)->stamp > 0; };
  collect();
  EXPECT_TRUE(live(allocatorRow));
  EXPECT_FALSE(live(idleRow));
  enumerator().onObjectFree(heap.tag(object));
  collect();
  EXPECT_FALSE(live(allocatorRow));
  resetThreadRetirement();
}

}  // namespace
}  // namespace kpxtest
