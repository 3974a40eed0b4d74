// A virtual thread's event buffer: its records go to the rows of the
// carriers that ran the thread as it made them, their nodes taken from
// each carrier's tree, and to "<Oldest finished threads>" once that carrier
// has gone; its buffer grows without ourLock while another thread plays it.
#include <atomic>
#include <thread>

#include "agent/cpu/tests/CpuTestSupport.h"
#include "cpu/EventRecords.h"
#include "cpu/NodeTree.h"
#include "cpu/ThreadInfo.h"
#include "cpu/VirtualThreads.h"
#include "db/DB.h"
#include "db/StringPool.h"
#include "foundation/XLock.h"

namespace kpxtest {
namespace {

class VirtualThreadBufferTest : public CpuTest {
 protected:
  ThreadInfo* carrier(const char* name) {
    return new ThreadInfo(XStringImpl<char>(name), XStringImpl<char>("CarrierThreads"), 7, 7, nullptr, true);
  }

  void TearDown() override {
    VirtualThreads::setPlatformThreadInfo(nullptr);
    CpuTest::TearDown();
  }

  // An uncaught exception of the class, thrown at the node.
  static void exception(ThreadInfo* info, int node, int classId) {
    int record[5] = {EVENT_EXCEPTION, node, 0, classId, 0};
    info->appendEvent(record, 5, nullptr);
  }

  void play(ThreadInfo* info) {
    LockHolder lock(&ourLock, "VirtualThreadBufferTest");
    info->playEvents(lock);
  }

  // The rows of the exception table: (thread, throw frame) -> count.
  std::map<std::pair<int, int>, long> exceptionRows() {
    std::map<std::pair<int, int>, long> rows;
    ExceptionTable* table = db()->exceptionTable;
    for (int i = 1; i < table->store.chunkCount * 256; i++) {
      ExceptionRecord* row = table->getRecord(i, false);
      if (row != nullptr && row->stamp > 0) rows[{row->trn, row->throwFrame}] += row->count;
    }
    return rows;
  }
};

TEST_F(VirtualThreadBufferTest, RecordsGoToTheCarriersThatRanTheThread) {
  ThreadInfo* first = carrier("ForkJoinPool-1-worker-1");
  ThreadInfo* second = carrier("ForkJoinPool-1-worker-2");
  ThreadInfo* thread = ThreadInfo::newVirtual();
  int classId = StringPool::getStrIDImpl("java.lang.IllegalStateException", false);
  int codePoint = method("app.Server", "handle");

  // The same path in each carrier's tree: different nodes, one frame.
  VirtualThreads::setPlatformThreadInfo(first);
  int onFirst = thread->recordingTree(nullptr)->getChildNode(0, codePoint);
  exception(thread, onFirst, classId);
  VirtualThreads::setPlatformThreadInfo(second);
  XNodeTree* secondTree = thread->recordingTree(nullptr);
  secondTree->getChildNode(0, codePoint + 1);
  int onSecond = secondTree->getChildNode(0, codePoint);
  ASSERT_NE(onFirst, onSecond);
  exception(thread, onSecond, classId);
  exception(thread, onSecond, classId);
  play(thread);
  int frame = XFrameStorage::getChild(0, codePoint);
  EXPECT_EQ(exceptionRows(), (std::map<std::pair<int, int>, long>{{{first->trn, frame}, 1}, {{second->trn, frame}, 2}}));

  // A carrier gone: what its thread still plays goes to the merged rows.
  int secondTrn = second->trn;
  delete second;
  VirtualThreads::setPlatformThreadInfo(nullptr);
  exception(thread, onSecond, classId);
  play(thread);
  EXPECT_EQ(exceptionRows(), (std::map<std::pair<int, int>, long>{{{first->trn, frame}, 1},
                                                                   {{secondTrn, frame}, 2},
                                                                   {{ourOldestFinishedThreads->trn, 0}, 1}}));
  delete thread;
  delete first;
}

TEST_F(VirtualThreadBufferTest, ItsBufferGrowsWhileAnotherThreadPlaysIt) {
  ThreadInfo* host = carrier("ForkJoinPool-1-worker-1");
  ThreadInfo* thread = ThreadInfo::newVirtual();
  // Past the full size: growth without the lock, then plays when full.
  const int records = 3 * ThreadInfo::EVENT_BUFFER_INTS;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    VirtualThreads::setPlatformThreadInfo(host);
    for (int i = 0; i < records; i++) {
      int record[4] = {EVENT_ALLOCATION, 0, 0, -9};
      putLong(record + 1, 8);
      thread->appendEvent(record, 4, nullptr);
    }
    VirtualThreads::setPlatformThreadInfo(nullptr);
    done.store(true);
  });
  while (!done.load()) play(thread);
  producer.join();
  play(thread);
  int index = db()->threadFrameIndex->getTFI(host->tfiIndex, 9, false);
  ASSERT_GE(index, 0);
  AllocInfoRecord* row = db()->allocInfoTable->getRecord(index, false);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->objectCount, records);
  EXPECT_EQ(row->totalSize, 8L * records);
  delete thread;
  delete host;
}

}  // namespace
}  // namespace kpxtest
