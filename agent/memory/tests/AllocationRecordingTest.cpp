// Recording one object: the record-each filter per class and the size
// limit, the allocator of a cached node with and without a line, the class
// allocation method looked up once per class, the sampled path's unknown
// frame, and nothing after VM death.
#include <atomic>
#include <thread>
#include <vector>

#include "agent/memory/tests/MemoryTestSupport.h"
#include "cpu/EventRecords.h"
#include "cpu/FrameStorage.h"
#include "cpu/NodeTree.h"
#include "memory/AllocationHooks.h"
#include "memory/RecordEachCountdown.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/CoreNatives.h"

namespace kpxtest {
namespace {

class AllocationRecordingTest : public MemoryTest {
 protected:
  long mySavedStatus = 0;
  long mySavedCapabilities = 0;
  int myClass = 0;

  void SetUp() override {
    MemoryTest::SetUp();
    mySavedStatus = ourStatus;
    mySavedCapabilities = ourCapabilities;
    ourStatus = (ourStatus & ~0x6002L) | 0x2;
    ourCapabilities &= ~CAPABILITY_HEAP_SAMPLING;
    myClass = heap.addClass("Lcom/x/Foo;");
    resetAllocationRecording();
  }

  void TearDown() override {
    ourStatus = mySavedStatus;
    ourCapabilities = mySavedCapabilities;
    ourAllocationRecordingSettings = {0, 0};
    ourVmDeathCalled.store(false);
    XFrameStorage::reset();
    MemoryTest::TearDown();
  }

  ThreadInfo* thread() { return ourUnknownAllocatorThread; }

  // Allocators of the events appended since `from`.
  std::vector<int> allocatorsSince(int from) {
    std::vector<int> result;
    for (int at = from; at < thread()->writePosition; at += 4) {
      EXPECT_EQ(thread()->eventBuffer[at], EVENT_ALLOCATION);
      result.push_back(thread()->eventBuffer[at + 3]);
    }
    return result;
  }

  int record(long size, int cachedNode = 7, int line = 0, int method = 99) {
    int object = heap.addObject(myClass, size);
    return kpxInitImpl(heap.jni(), FakeHeap::ref(object), static_cast<jclass>(FakeHeap::ref(myClass)), size,
                       cachedNode, method, line);
  }
};

TEST_F(AllocationRecordingTest, RecordEachAndTheSizeLimit) {
  struct Case {
    const char* what;
    int recordEach;
    int sizeLimit;
    std::vector<long> sizes;
    std::vector<bool> recorded;
  };
  const Case cases[] = {
      {"every object", 1, 100, {8, 8, 8}, {true, true, true}},
      {"only large ones", 0, 100, {8, 100, 99, 500}, {false, true, false, true}},
      {"each third, a large one keeps the rhythm", 3, 100, {8, 8, 8, 200, 8, 8, 8}, {1, 0, 0, 1, 1, 0, 0}},
      {"exactly the limit", 3, 64, {8, 64, 64, 8}, {true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ourAllocationRecordingSettings = {c.recordEach, c.sizeLimit};
    RecordEachCountdown::reset();
    long countBefore = thread()->createdObjectCount;
    long sizeBefore = thread()->createdObjectSize;
    long total = 0;
    for (size_t i = 0; i < c.sizes.size(); i++) {
      int before = thread()->writePosition;
      EXPECT_EQ(record(c.sizes[i]), 7);
      EXPECT_EQ(thread()->writePosition > before, c.recorded[i]) << "object " << i;
      total += c.sizes[i];
    }
    EXPECT_EQ(thread()->createdObjectCount - countBefore, static_cast<long>(c.sizes.size()));
    EXPECT_EQ(thread()->createdObjectSize - sizeBefore, total) << "every size joins the total";
  }
}

// Each class keeps its own count, whatever order the classes come in and
// whichever thread makes them: a pass that makes A then B records both.
TEST_F(AllocationRecordingTest, RecordEachCountsEachClassOnItsOwn) {
  struct Case {
    const char* what;
    std::vector<int> classes;
    std::vector<bool> recorded;
  };
  const Case cases[] = {
      {"two classes per pass", {1, 2, 1, 2, 1, 2, 1, 2}, {1, 1, 0, 0, 1, 1, 0, 0}},
      {"five classes per pass", {1, 2, 3, 4, 5, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
      {"a burst of one class between", {1, 2, 2, 2, 1, 2}, {1, 1, 0, 1, 0, 0}},
  };
  ourAllocationRecordingSettings = {2, 1000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordEachCountdown::reset();
    for (size_t i = 0; i < c.classes.size(); i++) {
      int before = thread()->writePosition;
      record(8, 7, 0, 100 + c.classes[i]);
      EXPECT_EQ(thread()->writePosition > before, c.recorded[i]) << "object " << i;
    }
  }
}

// Threads share a class's count: 4 threads of 10,000 objects of one class
// each record exactly a tenth between them.
TEST(RecordEachCountdownTest, ThreadsShareTheClassCount) {
  RecordEachCountdown::reset();
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; i++) {
        if (RecordEachCountdown::take(5000 + (i & 1), 10)) taken++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(taken.load(), 4000);
  EXPECT_TRUE(RecordEachCountdown::take(1 << 27, 10)) << "a class beyond the counters records every object";
  EXPECT_TRUE(RecordEachCountdown::take(1 << 27, 10));
}

TEST_F(AllocationRecordingTest, ACachedNodeWithAndWithoutALine) {
  ourAllocationRecordingSettings = {1, 0};
  XNodeTree* tree = thread()->getNodeTree();
  int seven = 0;
  for (int m = 1; seven != 7 && m < 20; m++) seven = tree->getChildNode(0, 1000 + m, 0);
  ASSERT_EQ(seven, 7);
  struct Case {
    int line;
    int parent;
  };
  const Case cases[] = {{0, 7}, {12, tree->tryGetOwnLineChildNode(7, 12)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int from = thread()->writePosition;
    EXPECT_EQ(record(16, 7, c.line, 99), 7);
    EXPECT_EQ(allocatorsSince(from), std::vector<int>{tree->getChildNode(c.parent, 99)});
  }
  EXPECT_NE(cases[1].parent, 7);
}

TEST_F(AllocationRecordingTest, TheClassMethodIsLookedUpOnceAndTheSampledPathUsesTheUnknownFrame) {
  ourAllocationRecordingSettings = {1, 0};
  ourJVMTI_AllocatorMethod = heap.env(FakeHeap::MAIN);
  int from = thread()->writePosition;
  record(16, 7, 0, 0);
  int method = static_cast<int>(heap.tag(myClass));
  ASSERT_GT(method, 0);
  MethodRecord* m = ourMethodTable->getRecord(method, false);
  EXPECT_EQ(textOf(m->className), "com.x.Foo");
  EXPECT_EQ(textOf(m->methodName), "<<init>>");
  ourStatus = (ourStatus & ~0x6002L) | 0x2002;
  thread()->lastSampledFrame = -1;
  record(16, 7, 0, 0);
  std::vector<int> allocators = allocatorsSince(from);
  ASSERT_EQ(allocators.size(), 2u);
  EXPECT_EQ(allocators[0], thread()->getNodeTree()->getChildNode(7, method));
  ASSERT_GT(XFrameStorage::ourUnknownAllocatorFrame, 0);
  {
    LockHolder lock(&ourLock, "AllocationRecordingTest");
    EXPECT_EQ(allocators[1], -XFrameStorage::getChild(XFrameStorage::ourUnknownAllocatorFrame, method));
  }
  ourJVMTI_AllocatorMethod = nullptr;
}

TEST_F(AllocationRecordingTest, NothingIsRecordedWhileOffOrAfterVmDeath) {
  ourAllocationRecordingSettings = {1, 0};
  int from = thread()->writePosition;
  ourStatus &= ~0x6002L;
  EXPECT_EQ(record(16, 5), 5) << "off: the cached node comes back";
  ourStatus |= 0x2;
  ourVmDeathCalled.store(true);
  EXPECT_EQ(record(16, 5), 0);
  EXPECT_EQ(thread()->writePosition, from);
}

extern "C" jint Java_com_tessaro_runtime_Callback_kpxInit0(JNIEnv*, jclass, jobject, jint, jint, jshort);

TEST_F(AllocationRecordingTest, AFailedRecordingLosesOnlyItsRecord) {
  ourAllocationRecordingSettings = {1, 0};
  int from = thread()->writePosition;
  jint result = 0;
  // A null object is an assertion failure inside; the site gets its node back.
  std::string log = logAppendedBy(
      [&] { result = Java_com_tessaro_runtime_Callback_kpxInit0(heap.jni(), nullptr, nullptr, 5, 99, 12); });
  EXPECT_EQ(result, 5);
  EXPECT_NE(log.find("assertion failed: value is NULL"), std::string::npos) << log;
  EXPECT_EQ(thread()->writePosition, from);
  EXPECT_EQ(record(16, 5), 5) << "the next object is recorded";
  EXPECT_EQ(thread()->writePosition, from + 4);
}

}  // namespace
}  // namespace kpxtest
