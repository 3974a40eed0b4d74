// Object generations (rows, tags stamped only below 2^32) and instance
// counting (rows by class tag, counts and sizes, stamps kept when nothing
// changed, classes loaded between gatherings).
#include <gtest/gtest.h>

#include "agent/memory/tests/MemoryTestSupport.h"
#include "memory/HiddenHolders.h"
#include "memory/InstanceCounting.h"

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kpxtest {
namespace {

class GenerationsTest : public MemoryTest {
 protected:
  void advance(const char* description) {
    LockHolder lock(&ourLock, "test");
    Generations::advanceGeneration(lock, heap.jni(), description);
  }
};

TEST_F(GenerationsTest, AdvancesAddRowsAndStampOnlyObjectsWithoutAGeneration) {
  int klass = heap.addClass("LA;");
  int untagged = heap.addObject(klass, 16);
  int indexed = heap.addObject(klass, 16);
  heap.tag(indexed) = 7;
  int dumped = heap.addObject(klass, 16);
  heap.tag(dumped) = 0xFFFFFFFBL;  // pure tag -5: dump id 5, no generation
  EXPECT_EQ(Generations::getCurrentGenerationID(), 0);

  advance("JVM initialization");
  EXPECT_EQ(Generations::getCurrentGenerationID(), 1);
  EXPECT_EQ(heap.tag(untagged), 1L << 32);
  EXPECT_EQ(heap.tag(indexed), (1L << 32) | 7);
  EXPECT_EQ(heap.tag(dumped), (1L << 32) | 0xFFFFFFFBL);

  int later = heap.addObject(klass, 16);
  heap.tag(later) = 7;
  advance("second");
  EXPECT_EQ(heap.tag(indexed), (1L << 32) | 7) << "a generation stays";
  EXPECT_EQ(heap.tag(later), (2L << 32) | 7);
  advance("third");
  EXPECT_EQ(heap.tag(later), (2L << 32) | 7) << "nothing new to stamp";

  const char* descriptions[] = {"JVM initialization", "second", "third"};
  for (int id = 1; id <= 3; id++) {
    GenerationRecord* row = db()->generationTable->getRecord(id, false);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(textOf(row->description), descriptions[id - 1]);
    EXPECT_EQ(row->stamp, db()->currentStamp);
  }
}

TEST_F(GenerationsTest, WithoutADatabaseAdvancingFails) {
  DB* saved = ourDB;
  ourDB = nullptr;
  EXPECT_AGENT_FAILURE(advance("x"), "db is NULL");
  ourDB = saved;
}

class InstanceCountingTest : public MemoryTest {
 protected:
  void gatherAndUpdate(int tables = InstanceCounting::INSTANCE_COUNT_TABLE_BIT) {
    InstanceCounting counting(heap.jni(), tables);
    LockHolder lock(&ourLock, "test");
    counting.updateDatabase(lock);
  }
  InstanceCountRecord* row(int index) { return db()->instanceCountTable->getRecord(index, false); }
};

TEST_F(InstanceCountingTest, CountsAndSizesPerClassKeepTheirStampWhenUnchanged) {
  int string = heap.addClass("Ljava/lang/String;");
  for (int i = 0; i < 3; i++) heap.addObject(string, 16);
  gatherAndUpdate();
  int index = static_cast<int>(heap.tag(string, FakeHeap::STATS));
  ASSERT_GT(index, 0);
  InstanceCountRecord* r = row(index);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(textOf(r->className), "java.lang.String");
  EXPECT_EQ(r->instances, 3);
  EXPECT_EQ(r->size, 48);
  int stamp = r->stamp;

  db()->currentStamp += 5;
  gatherAndUpdate();
  EXPECT_EQ(row(index)->stamp, stamp) << "nothing changed";

  heap.objects[heap.objects.size() - 1].alive = false;
  gatherAndUpdate();
  EXPECT_EQ(row(index)->instances, 2);
  EXPECT_EQ(row(index)->size, 32);
  EXPECT_EQ(row(index)->stamp, db()->currentStamp);
}

// Runs of one class and classes interleaved, with more classes than the
// counting map first holds, so that it grows in the middle of the walk.
TEST_F(InstanceCountingTest, RunsAndInterleavedClassesCountAlikeWhileTheMapGrows) {
  const int classCount = 12000;
  std::vector<int> classes;
  for (int c = 0; c < classCount; c++) classes.push_back(heap.addClass(("LC" + std::to_string(c) + ";").c_str()));
  for (int c = 0; c < classCount; c++) heap.addObject(classes[c], 8);  // each class new to the map
  for (int i = 0; i < 3; i++) heap.addObject(classes[7], 8);           // a run
  for (int i = 0; i < 4; i++) heap.addObject(classes[i % 2], 16);      // interleaved
  gatherAndUpdate();
  struct Case {
    int klass;
    long instances;
    long size;
  } cases[] = {{0, 3, 40}, {1, 3, 40}, {7, 4, 32}, {2, 1, 8}, {classCount - 1, 1, 8}};
  for (const Case& c : cases) {
    int index = static_cast<int>(heap.tag(classes[c.klass], FakeHeap::STATS));
    ASSERT_GT(index, 0) << c.klass;
    EXPECT_EQ(row(index)->instances, c.instances) << c.klass;
    EXPECT_EQ(row(index)->size, c.size) << c.klass;
  }
}

TEST_F(InstanceCountingTest, AClassLoadedBetweenGatheringsGetsTheNextRow) {
  int a = heap.addClass("LA;");
  heap.addObject(a, 24);
  gatherAndUpdate();
  int firstRows = db()->instanceCountTable->pool.peekNextIndex();
  int b = heap.addClass("LB;", false);
  heap.addObject(b, 8);
  gatherAndUpdate();
  EXPECT_EQ(heap.tag(b, FakeHeap::STATS), 0) << "not loaded: no row, its objects not counted";
  heap.objects[b].loaded = true;
  gatherAndUpdate();
  EXPECT_EQ(heap.tag(b, FakeHeap::STATS), firstRows);
  EXPECT_EQ(textOf(row(firstRows)->className), "B");
  EXPECT_EQ(row(firstRows)->instances, 1);
}

TEST_F(InstanceCountingTest, GatheringsAtTheSameTimeGiveEachClassOneRow) {
  const int classes = 3000;
  for (int i = 0; i < classes; i++) heap.addClass("LC" + std::to_string(i) + ";");
  InstanceCounting* a = nullptr;
  InstanceCounting* b = nullptr;
  std::thread first([&] { a = new InstanceCounting(heap.jni(), InstanceCounting::INSTANCE_COUNT_TABLE_BIT); });
  std::thread second([&] { b = new InstanceCounting(heap.jni(), InstanceCounting::INSTANCE_COUNT_TABLE_BIT); });
  first.join();
  second.join();
  std::set<std::string> names;
  int rows = 0;
  for (InstanceCounting* counting : {a, b}) {
    for (int i = 0; i < counting->newNames->capacity; i++) {
      if (counting->newNames->states[i] != xhash::FULL) continue;
      names.insert(counting->newNames->values[i]);
      rows++;
    }
  }
  EXPECT_EQ(rows, classes + 1) << "every class (and java.lang.Class) once";
  EXPECT_EQ(names.size(), static_cast<size_t>(classes + 1));
  delete a;
  delete b;
}

// A memory capture's count marks the threads and method handles (of every
// subclass) for the hidden holders, and the last capture that marked takes
// the marks away as it ends; a count for anything else, and objects of
// other classes, leave the counting environment's tags alone.
TEST_F(InstanceCountingTest, AMemoryCaptureMarksTheThreadsAndMethodHandlesUntilTheLastOneEnds) {
  int object = heap.addClass("Ljava/lang/Object;");
  int thread = heap.addClass("Ljava/lang/Thread;", true, object);
  int worker = heap.addClass("Ljava/util/concurrent/ForkJoinWorkerThread;", true, thread);
  int handle = heap.addClass("Ljava/lang/invoke/MethodHandle;", true, object);
  int direct = heap.addClass("Ljava/lang/invoke/DirectMethodHandle;", true, handle);
  int plain = heap.addClass("Ljava/util/ArrayList;", true, object);
  std::vector<int> instances;
  for (int klass : {thread, worker, direct, plain, object}) instances.push_back(heap.addObject(klass, 16));
  auto marks = [&] {
    std::vector<jlong> tags;
    for (int instance : instances) tags.push_back(heap.tag(instance, FakeHeap::STATS));
    return tags;
  };
  const std::vector<jlong> none(instances.size(), 0);
  const std::vector<jlong> holders = {HIDDEN_HOLDER_MARK, HIDDEN_HOLDER_MARK, HIDDEN_HOLDER_MARK, 0, 0};
  const int bit = InstanceCounting::INSTANCE_COUNT_TABLE_BIT;

  { InstanceCounting transfer(heap.jni(), bit); }
  EXPECT_EQ(marks(), none) << "a count for the tables only";
  auto first = std::make_unique<InstanceCounting>(heap.jni(), bit, true);
  EXPECT_EQ(marks(), holders);
  for (int klass : {thread, worker, direct, plain}) {
    int index = static_cast<int>(heap.tag(klass, FakeHeap::STATS));
    ASSERT_GT(index, 0);
    EXPECT_EQ(first->counts->get(index, SizeAndCount()).count, 1) << "counted as before";
  }
  auto second = std::make_unique<InstanceCounting>(heap.jni(), bit, true);
  first.reset();
  EXPECT_EQ(marks(), holders) << "a capture that counted while the first ran keeps its marks";
  second.reset();
  EXPECT_EQ(marks(), none);
}

TEST_F(InstanceCountingTest, NothingIsGatheredWithoutTheTableBitOrTheEnvironment) {
  int a = heap.addClass("LA;");
  heap.addObject(a, 24);
  gatherAndUpdate(0);
  EXPECT_EQ(heap.tag(a, FakeHeap::STATS), 0);
  heap.uninstall();
  heap.withStatsEnvironment = false;
  heap.install();
  InstanceCounting counting(heap.jni(), InstanceCounting::INSTANCE_COUNT_TABLE_BIT);
  EXPECT_EQ(counting.counts, nullptr);
  EXPECT_EQ(counting.newNames, nullptr);
}

}  // namespace
}  // namespace kpxtest
