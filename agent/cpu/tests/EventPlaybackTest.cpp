// Playing a thread's event buffer: unknown ids drop the rest of the buffer
// and return, node -1 takes the tracing frame at play time, allocations by
// node or by frame, the end-of-play rule, string cells, and pseudo-thread
// buffers that several threads fill at once.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "agent/cpu/tests/CpuTestSupport.h"
#include "cpu/EventRecords.h"
#include "cpu/NodeTree.h"
#include "db/DB.h"
#include "db/EventTable.h"
#include "db/PlayerEventAdding.h"
#include "db/StringPool.h"

namespace kpxtest {
namespace {

class EventPlaybackTest : public CpuTest {
 protected:
  ThreadInfo* thread() {
    if (myThread == nullptr)
      myThread = new ThreadInfo(XStringImpl<char>("t"), XStringImpl<char>(""), 9, 9, nullptr, false);
    return myThread;
  }

  void TearDown() override {
    delete myThread;
    CpuTest::TearDown();
  }

  void allocation(ThreadInfo* info, long size, int allocator) {
    int record[4] = {EVENT_ALLOCATION, 0, 0, allocator};
    putLong(record + 1, size);
    info->appendEvent(record, 4, nullptr);
  }

  AllocInfoRecord* allocInfo(ThreadInfo* info, int frame) {
    int index = db()->threadFrameIndex->getTFI(info->tfiIndex, frame, false);
    return index < 0 ? nullptr : db()->allocInfoTable->getRecord(index, false);
  }

 private:
  ThreadInfo* myThread = nullptr;
};

TEST_F(EventPlaybackTest, UnknownIdsDropTheRestAndPlayingGoesOn) {
  for (int badId : {0, 17}) {
    SCOPED_TRACE(badId);
    ThreadInfo* info = thread();
    allocation(info, 16, -7);
    int bad[4] = {badId, 1, 2, 3};
    info->appendEvent(bad, 4, nullptr);
    allocation(info, 32, -7);
    std::string log = logAppendedBy([&] {
      LockHolder lock(&ourLock, "EventPlaybackTest:1");
      info->playEvents(lock);
    });
    EXPECT_NE(log.find("unexpected eventId: " + std::to_string(badId)), std::string::npos) << log;
    EXPECT_EQ(info->playPosition, info->writePosition);
    // Later records play normally.
    allocation(info, 64, -7);
    LockHolder lock(&ourLock, "EventPlaybackTest:2");
    info->playEvents(lock);
  }
  AllocInfoRecord* row = allocInfo(thread(), 7);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->objectCount, 4);
  EXPECT_EQ(row->totalSize, 16 + 64 + 16 + 64);
}

TEST_F(EventPlaybackTest, AllocationsByNodeOrByFrameAndTheEndRule) {
  ThreadInfo* info = thread();
  int node = info->getNodeTree()->getChildNode(0, 4242);
  allocation(info, 24, node);
  allocation(info, 8, -7);
  info->traced = true;
  info->callerLine = 12;
  {
    LockHolder lock(&ourLock, "EventPlaybackTest:3");
    info->playEvents(lock);
  }
  int frame = XFrameStorage::getChild(0, 4242);
  ASSERT_NE(allocInfo(info, frame), nullptr);
  EXPECT_EQ(allocInfo(info, frame)->totalSize, 24);
  EXPECT_EQ(allocInfo(info, 7)->totalSize, 8);
  EXPECT_EQ(ourFrameTable->getRecord(7, false), nullptr) << "frame 7 untouched, the tree not asked";
  EXPECT_FALSE(info->traced);
  EXPECT_EQ(info->callerLine, 0);
}

TEST_F(EventPlaybackTest, CreateRowNodeMinusOneTakesTheTracingFrameAtPlayTime) {
  int table = db()->createEventTableByDescription(XStringImpl<char>("T\n2\nuptime_ns\n1\nframe\n0\n"));
  ASSERT_GE(table, 32);
  ThreadInfo* info = thread();
  info->tracingFrame = 3;
  int record[6] = {EVENT_CREATE_ROW, table, 77, 0, 0, -1};
  putLong(record + 3, 1000);
  info->appendEvent(record, 6, nullptr);
  info->tracingFrame = XFrameStorage::getChild(XFrameStorage::getChild(0, 11), 12);
  LockHolder lock(&ourLock, "EventPlaybackTest:4");
  info->playEvents(lock);
  int index = EventMap::rowIndexes().get(77, 0);
  ASSERT_GT(index, 0);
  EventRecord* row = db()->eventTable->getRecord(index, false);
  ASSERT_NE(row, nullptr);
  EventTable* events = db()->eventTables[table];
  EXPECT_EQ(row->values->items[events->intSlot(events->frameColumn)], info->tracingFrame);
}

// A row started from Java takes the frame of the stack it was started on:
// inside a probe callback the probed method's frame, with the line of its
// call; only a table with a "frame" column walks the stack, and only in the
// live phase.
TEST_F(EventPlaybackTest, RowsTakeTheFrameOfTheirStackOutsideProbeCallbacks) {
  FakeClass* app = fake.addClass("Lp/App;", "App.java");
  FakeClass* probe = fake.addClass("Lp/Probe;", "Probe.java");
  FakeMethod* main = fake.addMethod(app, "main", "()V", {{0, 10}, {5, 11}});
  FakeMethod* work = fake.addMethod(app, "work", "()V", {{0, 20}, {7, 21}});
  FakeMethod* onEnter = fake.addMethod(probe, "onEnter", "()V", {{0, 30}});
  int callback;
  {
    LockHolder lock(&ourLock, "EventPlaybackTest:callback");
    callback = XFrameStorage::getMethodById(fake.jni(), FakeJvmtiEnv::idOf(onEnter));
  }
  ourMethodTable->getRecord(callback, false)->flags |= METHOD_FLAG_PROBE_CALLBACK;
  fake.currentStack = {{onEnter, 0}, {work, 7}, {main, 5}};
  ThreadInfo* info = thread();
  fake.currentLocalStorage = info;
  int withFrame = db()->createEventTableByDescription(XStringImpl<char>("F\n2\nuptime_ns\n1\nframe\n0\n"));
  int without = db()->createEventTableByDescription(XStringImpl<char>("N\n1\nuptime_ns\n1\n"));
  ASSERT_GE(withFrame, 32);
  ASSERT_GE(without, 32);
  struct Case {
    const char* name;
    int table;
    jvmtiPhase phase;
    bool walks;
  };
  const Case cases[] = {
      {"frame column, live", withFrame, JVMTI_PHASE_LIVE, true},
      {"frame column, start phase", withFrame, JVMTI_PHASE_START, false},
      {"no frame column", without, JVMTI_PHASE_LIVE, false},
  };
  for (const Case& c : cases) {
    fake.phase = c.phase;
    int walksBefore = fake.callCount("GetStackTrace");
    int id = PlayerEventAdding::createTableRow(fake.jni(), c.table);
    ASSERT_GT(id, 0) << c.name;
    EXPECT_EQ(fake.callCount("GetStackTrace") > walksBefore, c.walks) << c.name;
    fake.phase = JVMTI_PHASE_LIVE;
    {
      // In the start phase the row goes through the VM start's thread.
      LockHolder lock(&ourLock, "EventPlaybackTest:rows");
      info->playEvents(lock);
      if (ourVMStartThread != nullptr) ourVMStartThread->playEvents(lock);
    }
    EventRecord* row = db()->eventTable->getRecord(EventMap::rowIndexes().get(id, 0), false);
    ASSERT_NE(row, nullptr) << c.name;
    EventTable* events = db()->eventTables[c.table];
    if (events->frameColumn < 0) continue;
    int frame = row->values->items[events->intSlot(events->frameColumn)];
    if (!c.walks) {
      EXPECT_EQ(frame, 0) << c.name;
      continue;
    }
    // main at the root, then work called from main's line 11.
    int mainMethod = XFrameStorage::getMethodById(fake.jni(), FakeJvmtiEnv::idOf(main));
    int workMethod = XFrameStorage::getMethodById(fake.jni(), FakeJvmtiEnv::idOf(work));
    LockHolder lock(&ourLock, "EventPlaybackTest:frames");
    int mainFrame = XFrameStorage::getChild(0, mainMethod, 0);
    EXPECT_EQ(frame, XFrameStorage::getChild(mainFrame, workMethod, 11)) << c.name;
  }
  fake.currentLocalStorage = nullptr;
}

// The string pool's slots are fetched for a whole buffer before it plays:
// the cells must still get the ids that looking each text up in record order
// gives. New texts numbered in first-use order, texts repeated and already
// pooled, fixed texts in between, more texts than one fetch group, and the
// pool's map growing in the middle.
TEST_F(EventPlaybackTest, StringCellsTakeTheirTextsIdsInRecordOrder) {
  int table = db()->createEventTableByDescription(XStringImpl<char>("S\n3\nuptime_ns\n1\nName\n2\nKind\n4\n"));
  ASSERT_GE(table, 32);
  EventTable* events = db()->eventTables[table];
  StringPool::getStrIDImpl("pooled.Before", false);
  // Room for a few new texts only: the map grows while the buffer plays.
  for (int i = 0; ourString2ID->count < ourString2ID->maxFill - 5; i++)
    StringPool::getStrIDImpl(("filler" + std::to_string(i)).c_str(), false);
  const int capacity = ourString2ID->capacity;
  const int firstNew = ourString2ID->count + 1;
  static const XStringImpl<char> kind("kind.Fixed");
  std::vector<std::string> names;
  for (int row = 0; row < 150; row++) {
    names.push_back(row % 7 == 3 ? "pooled.Before" : row % 5 == 4 ? names[row - 2] : "gen.C" + std::to_string(row));
  }
  ThreadInfo* info = thread();
  for (int row = 0; row < 150; row++) {
    int create[6] = {EVENT_CREATE_ROW, table, 500 + row, 0, 0, 0};
    info->appendEvent(create, 6, nullptr);
    int cells[12] = {EVENT_SET_STRING_COLUMN, table, 500 + row, 1, 0, 0,
                     EVENT_SET_FIXED_STRING_COLUMN, table, 500 + row, 2, 0, 0};
    putText(cells + 4, new XStringImpl<char>(names[row].c_str()));
    putText(cells + 10, const_cast<XStringImpl<char>*>(&kind));
    info->appendEvent(cells, 12, nullptr);
  }
  {
    LockHolder lock(&ourLock, "EventPlaybackTest:6");
    info->playEvents(lock);
  }
  EXPECT_GT(ourString2ID->capacity, capacity);
  int next = firstNew;
  std::vector<std::string> seen;
  for (int row = 0; row < 150; row++) {
    SCOPED_TRACE(names[row]);
    EventRecord* record = db()->eventTable->getRecord(EventMap::rowIndexes().get(500 + row, 0), false);
    ASSERT_NE(record, nullptr);
    int id = record->values->items[events->intSlot(1)];
    int kindId = record->values->items[events->intSlot(2)];
    bool first = names[row] != "pooled.Before" && std::find(seen.begin(), seen.end(), names[row]) == seen.end();
    if (first) {
      seen.push_back(names[row]);
      EXPECT_EQ(id, next++);
      // "kind.Fixed" is new too, right after the first row's name.
      if (row == 0) next++;
    }
    EXPECT_EQ(id, StringPool::getStrIDImpl(names[row].c_str(), false));
    EXPECT_EQ(kindId, firstNew + 1);
  }
}

TEST_F(EventPlaybackTest, PseudoThreadBuffersTakeConcurrentAppends) {
  const int threads = 4;
  const int perThread = 5000;  // several buffer-fulls each
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&] {
      for (int i = 0; i < perThread; i++) allocation(ourThreadUnknown, 1, -9);
    });
  }
  for (std::thread& w : workers) w.join();
  LockHolder lock(&ourLock, "EventPlaybackTest:5");
  ourThreadUnknown->playEvents(lock);
  AllocInfoRecord* row = allocInfo(ourThreadUnknown, 9);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->objectCount, threads * perThread);
}

}  // namespace
}  // namespace kpxtest
