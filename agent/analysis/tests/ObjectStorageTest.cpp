// Object storage columns: unset values, compact cells with map fallback,
// the generation column made on demand, and the statistics text.
#include <gtest/gtest.h>

#include "agent/foundation/tests/LogCapture.h"
#include "analysis/ObjectStorage.h"

namespace {

std::string text(const XStringImpl<char>& value) { return std::string(value.text, value.length); }

TEST(ObjectStorageTest, NewStorageReadsTheUnsetValues) {
  ObjectStorage storage(3);
  EXPECT_EQ(storage.objectCount, 4);
  EXPECT_EQ(storage.dominators.size, 4);
  EXPECT_EQ(storage.refs.startsAndCounts.size, 8);
  for (int obj = 0; obj <= 3; obj++) {
    SCOPED_TRACE(obj);
    EXPECT_EQ(storage.getGeneration(obj), 0);
    EXPECT_EQ(storage.depths.get(obj), -1);
    EXPECT_EQ(storage.arrayLengths.get(obj), -1);
    EXPECT_EQ(storage.allocatorTrns.get(obj), -1);
    EXPECT_EQ(storage.allocatorFrames.get(obj), 0);
    EXPECT_EQ(storage.allocatorTimestamps.getLong(obj), 0);
    EXPECT_EQ(storage.primitiveDataPositions.getLong(obj), 0);
    EXPECT_EQ(storage.crc32s.get(obj), 0);
    EXPECT_EQ(storage.oidLow.get(obj), 0);
    EXPECT_EQ(storage.oidHigh.get(obj), 0);
    EXPECT_EQ(storage.dominators[obj], 0);
    EXPECT_EQ(storage.refs.getRefCount(obj), 0);
  }
  // Only written pages cost memory; the allocating-thread column keeps -1.
  storage.allocatorTrns.set(2, 5);
  EXPECT_EQ(storage.allocatorTrns.get(1), -1);
  EXPECT_EQ(storage.allocatorTrns.get(2), 5);
}

TEST(ObjectStorageTest, ByteCellsAndTheirMap) {
  struct Case {
    int value;
    unsigned char cell;
    int mapEntries;
  } cases[] = {
      {-1, 0, 0}, {0, 1, 0}, {253, 254, 0}, {254, 255, 1}, {-2, 255, 1}, {100000, 255, 1}, {-2147483647 - 1, 255, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ObjectStorage storage(3);
    storage.arrayLengths.set(2, c.value);
    EXPECT_EQ(storage.arrayLengths.data[2], c.cell);
    EXPECT_EQ(storage.arrayLengths.map.count, c.mapEntries);
    EXPECT_EQ(storage.arrayLengths.get(2), c.value);
    EXPECT_EQ(storage.arrayLengths.get(1), -1);
  }
  // A map entry outlives a later value that fits, and an all-ones cell
  // without an entry reads 0.
  ObjectStorage storage(3);
  storage.depths.set(1, 300);
  storage.depths.set(1, 4);
  EXPECT_EQ(storage.depths.get(1), 4);
  EXPECT_EQ(storage.depths.map.count, 1);
  storage.depths.data[3] = 255;
  EXPECT_EQ(storage.depths.get(3), 0);
}

TEST(ObjectStorageTest, GenerationColumnIsMadeByTheFirstNonZeroGeneration) {
  ObjectStorage storage(3);
  storage.setGeneration(2, 0);
  EXPECT_EQ(storage.generations, nullptr);
  EXPECT_EQ(text(storage.getStatistics()), "AL: 4 0 (0%)\nGEN: null\nDEPTHS: 4 0 (0%)\n");

  storage.setGeneration(2, 7);
  ASSERT_NE(storage.generations, nullptr);
  EXPECT_EQ(storage.getGeneration(2), 7);
  EXPECT_EQ(text(storage.getStatistics()), "AL: 4 0 (0%)\nGEN: 4 0 (0%)\nDEPTHS: 4 0 (0%)\n");

  struct Case {
    int generation;
    unsigned short cell;
  } cases[] = {{0xFFFE, 0xFFFE}, {0xFFFF, 0xFFFF}, {70000, 0xFFFF}, {-5, 0xFFFF}, {1, 1}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.generation);
    storage.setGeneration(1, c.generation);
    EXPECT_EQ(storage.generations->data[1], c.cell);
    EXPECT_EQ(storage.getGeneration(1), c.generation);
  }
  EXPECT_EQ(storage.generations->map.count, 1);  // one key, overwritten
  EXPECT_EQ(storage.getGeneration(2), 7);
}

TEST(ObjectStorageTest, StatisticsShowTheMapShare) {
  ObjectStorage storage(99);
  for (int obj = 1; obj <= 50; obj++) storage.arrayLengths.set(obj, 1000 + obj);
  storage.depths.set(7, 999);
  storage.setGeneration(3, -1);
  EXPECT_EQ(text(storage.getStatistics()), "AL: 100 50 (50%)\nGEN: 100 1 (1%)\nDEPTHS: 100 1 (1%)\n");

  ObjectStorage large(1000000);
  for (int obj = 1; obj <= 12; obj++) large.arrayLengths.set(obj, -100);
  EXPECT_EQ(text(large.arrayLengths.getStatistics()), "1000001 12 (0%)");
}

TEST(ObjectStorageTest, FewerThanOneObjectFails) {
  for (int n : {0, -1}) {
    SCOPED_TRACE(n);
    std::string report = kpxtest::failureReport([&] { ObjectStorage storage(n); });
    EXPECT_NE(report.find("error at ObjectStorage:22: assertion failed"), std::string::npos) << report;
  }
}

TEST(ObjectStorageTest, ConstructionLogsItsPresizedColumns) {
  std::string log = kpxtest::logAppendedBy([] { ObjectStorage storage(3); });
  size_t sc = log.find("BIA_P=r-sc size=8 (0 MB)");
  size_t i = log.find("BIA_P=i size=4 (0 MB)");
  EXPECT_NE(sc, std::string::npos) << log;
  EXPECT_NE(i, std::string::npos) << log;
  EXPECT_LT(sc, i);
}

}  // namespace
