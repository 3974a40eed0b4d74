// The thread-frame index: lookups without creation, per-thread map growth,
// and the folding of an ending thread's pairs into the finished-threads
// pseudo thread.
#include "DBTestSupport.h"

namespace kpxtest {
namespace {

class ThreadFrameIndexTest : public DBTest {
 protected:
  ThreadFrameIndex* tfi() { return db()->threadFrameIndex; }
};

TEST_F(ThreadFrameIndexTest, LookupWithoutCreateCreatesNothing) {
  EXPECT_EQ(tfi()->getTFI(7, 3, false), -1);
  EXPECT_EQ(tfi()->maps.length, 0);
  EXPECT_EQ(tfi()->getTFI(7, 3, true), 1);
  EXPECT_EQ(tfi()->maps.length, 8);
  EXPECT_EQ(tfi()->getTFI(7, 4, false), -1);
  EXPECT_EQ(tfi()->getTFI(6, 3, false), -1);
  EXPECT_EQ(tfi()->getTFI(7, 3000, false), -1);
  EXPECT_EQ(tfi()->getTFI(7, 3, false), 1);
  EXPECT_EQ(tfi()->getTFI(7, 3, true), 1);
  ThreadFrameRecord* pair = db()->threadFrameTable->getRecord(1, false);
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->thread, 7);
  EXPECT_EQ(pair->frame, 3);
  EXPECT_EQ(pair->stamp, 1);
  EXPECT_EQ(tfi()->getTFI(2, 0, true), 2);
}

TEST_F(ThreadFrameIndexTest, MapGrowsToOneAndAHalfTimesTheFrame) {
  ASSERT_EQ(tfi()->getTFI(1, 5000, true), 1);
  XIntChunkMap<int>* map = tfi()->maps[1];
  EXPECT_EQ(map->chunkCount, 30);
  EXPECT_EQ(tfi()->getTFI(1, 2047, true), 2);
  EXPECT_EQ(map->chunkCount, 30);
  EXPECT_EQ(tfi()->getTFI(1, 5000, false), 1);
  // 8 x (vector capacity 10 + 1), 30 chunk slots, two chunks.
  EXPECT_EQ(tfi()->getAllocatedBytes(), 88 + 240 + 2048);
  // 3 x frame no longer fits 32 bits: still one and a half times the frame.
  ASSERT_EQ(tfi()->getTFI(2, 800000000, true), 3);
  EXPECT_EQ(tfi()->maps[2]->chunkCount, 4687501);
  EXPECT_EQ(tfi()->getTFI(2, 800000000, false), 3);
}

// Lookups with and without create take different roads; both must fail
// alike, whether or not the thread has a map.
TEST_F(ThreadFrameIndexTest, NegativeArguments) {
  ASSERT_EQ(tfi()->getTFI(1, 0, true), 1);
  struct Case {
    int thread;
    int frame;
    const char* report;
  };
  const Case cases[] = {
      {-1, 0, "op=xvector::[] -1"},
      {-2000000000, 5, "op=xvector::[] -2000000000"},
      {1, -1, "error at DB:107: assertion failed"},
      {1, -256, "error at DB:107: assertion failed"},
      {500, -1, "error at DB:107: assertion failed"},
      {-1, -1, "error at DB:107: assertion failed"},
  };
  for (const Case& c : cases) {
    for (bool create : {false, true}) {
      std::string report = failureReport([&] { tfi()->getTFI(c.thread, c.frame, create); });
      EXPECT_NE(report.find(c.report), std::string::npos)
          << c.thread << " " << c.frame << " " << create << ": " << report;
    }
  }
  std::string report = failureReport([&] { tfi()->changeThread(-1); });
  EXPECT_NE(report.find("op=xvector::[] -1"), std::string::npos) << report;
  EXPECT_EQ(tfi()->maps.length, 2);
  EXPECT_EQ(tfi()->getTFI(1, 0, false), 1);
}

TEST_F(ThreadFrameIndexTest, ChangeThreadFoldsIntoFinishedThreads) {
  const int finished = ourOldestFinishedThreads->tfiIndex;
  const int thread = 9;
  // Frame 10 has CPU and allocation data, frame 11 only CPU, frame 12 nothing.
  int a = tfi()->getTFI(thread, 10, true);
  int b = tfi()->getTFI(thread, 11, true);
  int c = tfi()->getTFI(thread, 12, true);
  // The finished threads already hold frame 10.
  int existing = tfi()->getTFI(finished, 10, true);
  *db()->cpuProfilingTable->getRecord(existing, true) = CpuProfilingRecord{1, 100, 1};
  *db()->cpuProfilingTable->getRecord(a, true) = CpuProfilingRecord{1, 50, 2};
  *db()->cpuProfilingTable->getRecord(b, true) = CpuProfilingRecord{1, 7, 3};
  *db()->allocInfoTable->getRecord(a, true) = AllocInfoRecord{1, 4, 400, 99};

  db()->currentStamp = 6;
  tfi()->changeThread(thread);

  // Index a, released after frame 10, is the one frame 11 of the finished
  // threads takes at once.
  int d11 = tfi()->getTFI(finished, 11, false);
  EXPECT_EQ(d11, a);
  ThreadFrameRecord* reused = db()->threadFrameTable->getRecord(a, false);
  EXPECT_EQ(reused->stamp, 6);
  EXPECT_EQ(reused->thread, finished);
  EXPECT_EQ(reused->frame, 11);
  for (int index : {b, c}) {
    ThreadFrameRecord* pair = db()->threadFrameTable->getRecord(index, false);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->stamp, -6);
    EXPECT_EQ(pair->thread, 0);
    EXPECT_EQ(pair->frame, 0);
  }
  CpuProfilingRecord* cpuB = db()->cpuProfilingTable->getRecord(b, false);
  EXPECT_EQ(cpuB->stamp, -6);
  EXPECT_EQ(cpuB->timeNs, 0);
  EXPECT_EQ(cpuB->invocations, 0);
  EXPECT_EQ(db()->cpuProfilingTable->getRecordModificationStamp(c), 0);

  CpuProfilingRecord* merged = db()->cpuProfilingTable->getRecord(existing, false);
  EXPECT_EQ(merged->stamp, 6);
  EXPECT_EQ(merged->timeNs, 150);
  EXPECT_EQ(merged->invocations, 3);
  CpuProfilingRecord* merged11 = db()->cpuProfilingTable->getRecord(d11, false);
  EXPECT_EQ(merged11->stamp, 6);
  EXPECT_EQ(merged11->timeNs, 7);
  EXPECT_EQ(merged11->invocations, 3);
  AllocInfoRecord* allocMerged = db()->allocInfoTable->getRecord(existing, false);
  EXPECT_EQ(allocMerged->stamp, 6);
  EXPECT_EQ(allocMerged->objectCount, 4);
  EXPECT_EQ(allocMerged->totalSize, 400);
  // The accumulated age is dropped, not added.
  EXPECT_EQ(allocMerged->accumulatedAgeMs, 0);
  AllocInfoRecord* allocA = db()->allocInfoTable->getRecord(a, false);
  EXPECT_EQ(allocA->stamp, -6);
  EXPECT_EQ(allocA->objectCount, 0);
  EXPECT_EQ(allocA->accumulatedAgeMs, 0);
  EXPECT_EQ(tfi()->getTFI(finished, 12, false), -1);

  for (int frame : {10, 11, 12}) EXPECT_EQ(tfi()->getTFI(thread, frame, false), -1) << frame;
  EXPECT_EQ(tfi()->maps[thread], nullptr);
  EXPECT_EQ(tfi()->getTFI(3, 1, true), c);
  EXPECT_EQ(tfi()->getTFI(3, 2, true), b);
  tfi()->changeThread(thread);
  tfi()->changeThread(1000);
}

}  // namespace
}  // namespace kpxtest
