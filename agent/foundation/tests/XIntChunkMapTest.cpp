// The chunked record store (records made on demand, a record still equal
// to the template's stamp counts as absent) and the rolling record store.
#include <gtest/gtest.h>

#include <climits>

#include "LogCapture.h"
#include "foundation/XIntChunkMap.h"
#include "foundation/XRollingArray.h"

namespace {

struct Record {
  int stamp;
  int nameId;
  long value;
};

TEST(XIntChunkMap, RecordsAreMadeOnDemandFromTheTemplate) {
  XIntChunkMap<Record> map(2, Record{0, -1, 7});
  EXPECT_EQ(map.chunkCount, 2);
  EXPECT_EQ(map.capacity, 512);
  EXPECT_EQ(map.getPtr(5, false), nullptr);
  EXPECT_EQ(map.chunks[0], nullptr);

  Record* record = map.getPtr(5, true);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->nameId, -1);
  EXPECT_EQ(record->value, 7);
  // Still the template's stamp: absent unless created.
  EXPECT_EQ(map.getPtr(5, false), nullptr);
  EXPECT_EQ(map.getPtr(5, true), record);
  record->stamp = 3;
  EXPECT_EQ(map.getPtr(5, false), record);
  // Its neighbours of the chunk exist but are absent.
  EXPECT_EQ(map.getPtr(255, false), nullptr);
  EXPECT_EQ(map.getPtr(256, false), nullptr);
  EXPECT_EQ(map.chunks[1], nullptr);
}

TEST(XIntChunkMap, ChunkArrayGrowsToTheIndexAndRecordsNeverMove) {
  XIntChunkMap<Record> map(1, Record{0, 0, 0});
  Record* first = map.getPtr(3, true);
  first->stamp = 1;
  EXPECT_EQ(map.getPtr(1000, false), nullptr);
  EXPECT_EQ(map.chunkCount, 1);
  Record* far = map.getPtr(1000, true);
  far->stamp = 2;
  EXPECT_EQ(map.chunkCount, 4);  // exactly (1000 >> 8) + 1
  EXPECT_EQ(map.capacity, 1024);
  EXPECT_EQ(map.getPtr(3, false), first);
  EXPECT_EQ(map.getPtr(1000, false), far);
  EXPECT_EQ(map.chunks[1], nullptr);
  EXPECT_EQ(map.chunks[2], nullptr);
  // The largest index: the slot count no longer fits an int.
  XIntChunkMap<Record> empty(0, Record{0, 0, 0});
  EXPECT_EQ(empty.getPtr(0, false), nullptr);
  Record* last = empty.getPtr(INT_MAX, true);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(empty.chunkCount, (INT_MAX >> 8) + 1);
  EXPECT_EQ(empty.capacity, INT_MAX);
}

TEST(XIntChunkMap, NegativeIndexIsRefused) {
  XIntChunkMap<Record> map(1, Record{0, 0, 0});
  EXPECT_AGENT_FAILURE(map.getPtr(-1, true), "assertion failed");
  EXPECT_AGENT_FAILURE(map.getPtr(INT_MIN, false), "assertion failed");
}

TEST(XRollingArray, KeepsTheLastRecords) {
  XRollingArray<Record> telemetry(3);
  for (int i = 0; i < 5; i++) telemetry.append().stamp = 100 + i;
  EXPECT_EQ(telemetry.first, 2);
  EXPECT_EQ(telemetry.count, 5);
  for (int i = 2; i < 5; i++) EXPECT_EQ(telemetry.get(i).stamp, 100 + i);
  EXPECT_EQ(&telemetry.get(4), &telemetry.records[4 % 3]);
  EXPECT_AGENT_FAILURE(telemetry.get(1), "assertion failed");
  EXPECT_AGENT_FAILURE(telemetry.get(5), "assertion failed");
  XRollingArray<Record> partly(4);
  partly.append();
  partly.append();
  EXPECT_EQ(partly.first, 0);
  EXPECT_EQ(partly.count, 2);
  EXPECT_AGENT_FAILURE(XRollingArray<Record>(0), "assertion failed");
}

}  // namespace
