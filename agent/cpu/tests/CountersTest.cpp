// Counter blocks, allocation points, and folding and clearing of the count
// tables.
#include "agent/cpu/tests/CpuTestSupport.h"
#include "startup/AgentGlobals.h"

namespace kpxtest {
namespace {

class CountersTest : public CpuTest {
 protected:
  XVector<long*, 10> blocks;

  void TearDown() override {
    for (int i = 0; i < blocks.length; i++) delete[] blocks.items[i];
    CountingSupportBase::ourUnsafeAvailable = false;
    CpuTest::TearDown();
  }
};

TEST_F(CountersTest, Layout) {
  ASSERT_EQ(CountingSupportBase::getFactor(), 8);
  long* last = CountingSupportBase::getCounterPtrImpl(4095, blocks);
  long* first1 = CountingSupportBase::getCounterPtrImpl(4096, blocks);
  ASSERT_EQ(blocks.length, 2);
  EXPECT_EQ(last, blocks.items[0] + 4095);
  EXPECT_EQ(first1, blocks.items[1]);
  long* five = CountingSupportBase::getCounterPtrImpl(5, blocks);
  EXPECT_EQ(reinterpret_cast<char*>(five) + (1L << 15), reinterpret_cast<char*>(blocks.items[0] + 4096 + 5))
      << "stripe 1 lies 4,096 longs after stripe 0";
  EXPECT_EQ(blocks.items[0][8 * 4096 - 1], 0) << "a block holds factor x 4,096 zeroed longs";
  EXPECT_ANY_THROW(CountingSupportBase::getCounterPtrImpl(-1, blocks));
}

TEST_F(CountersTest, AllocationPoints) {
  db()->currentStamp = 4;
  EXPECT_EQ(AllocObjectCounting::getAllocPointIndex(0xC028000C, 7), 1);
  EXPECT_EQ(AllocObjectCounting::getAllocPointIndex(0xC028000C, 8), 2);
  EXPECT_EQ(AllocObjectCounting::getAllocPointIndex(0xC028000C, 7), 1);
  AllocPointRecord* row = db()->allocPointTable->getRecord(1, false);
  EXPECT_EQ(static_cast<unsigned>(row->codePoint), 0xC028000Cu);
  EXPECT_EQ(row->className, 7);
  EXPECT_EQ(row->stamp, 4);
}

TEST_F(CountersTest, FoldAndClear) {
  CallCountTable* table = db()->callCountTable;
  long* c5 = CountingSupportBase::getCounterPtrImpl(5, blocks);
  long* c9000 = CountingSupportBase::getCounterPtrImpl(9000, blocks);
  c5[0] = 3;
  c5[4096 * 7] = 2;
  LockHolder lock(&ourLock, "CountersTest:1");
  CountingSupportBase::applyCountsToDBTableImpl(lock, table, blocks);
  EXPECT_EQ(table->getRecord(5, false), nullptr) << "nothing folded before Unsafe";

  CountingSupportBase::ourUnsafeAvailable = true;
  db()->currentStamp = 2;
  CountingSupportBase::applyCountsToDBTableImpl(lock, table, blocks);
  ASSERT_NE(table->getRecord(5, false), nullptr);
  EXPECT_EQ(table->getRecord(5, false)->count, 5);
  EXPECT_EQ(table->getRecord(5, false)->stamp, 2);
  EXPECT_EQ(table->getRecord(6, false), nullptr) << "a zero sum makes no record";
  EXPECT_EQ(table->getRecord(9000, false), nullptr) << "all-zero block: no chunk";

  db()->currentStamp = 3;
  *c9000 = 1;
  CountingSupportBase::applyCountsToDBTableImpl(lock, table, blocks);
  EXPECT_EQ(table->getRecord(5, false)->stamp, 2) << "unchanged sums keep their stamps";
  EXPECT_EQ(table->getRecord(9000, false)->count, 1);

  db()->currentStamp = 4;
  CountingSupportBase::clearDBTableImpl(lock, table);
  EXPECT_EQ(table->getRecord(5, false)->base, 5);
  EXPECT_EQ(table->getRecord(5, false)->stamp, 4);
  c5[4096] += 2;
  CountingSupportBase::applyCountsToDBTableImpl(lock, table, blocks);
  EXPECT_EQ(table->getRecord(5, false)->count - table->getRecord(5, false)->base, 2);
}

TEST_F(CountersTest, UnsafeIsAskedUntilTheJavaSideHasIt) {
  jclass saved = ourClassCoreGlobalRef;
  ourClassCoreGlobalRef = reinterpret_cast<jclass>(0x99);
  std::string log =
      logAppendedBy([&] { EXPECT_FALSE(CountingSupportBase::ensureUnsafeCreated(NoLock(), fake.jni())); });
  EXPECT_NE(log.find("ensureUnsafeCreated()"), std::string::npos);
  fake.staticBooleanAnswer = true;
  EXPECT_TRUE(CountingSupportBase::ensureUnsafeCreated(NoLock(), fake.jni()));
  EXPECT_TRUE(CountingSupportBase::ensureUnsafeCreated(NoLock(), fake.jni()));
  EXPECT_EQ(fake.callCount("CallStaticBooleanMethod"), 2) << "a true answer is kept";
  EXPECT_EQ(fake.callCount("GetStaticMethodID ensureUnsafeCreated"), 2);
  CountingSupportBase::ourUnsafeAvailable = false;
  fake.staticMethodsFound = false;
  EXPECT_AGENT_FAILURE(CountingSupportBase::ensureUnsafeCreated(NoLock(), fake.jni()),
                       "assertion failed: value is NULL");
  ourClassCoreGlobalRef = saved;
}

}  // namespace
}  // namespace kpxtest
