// The table template and its record store: presence by stamp, growth of
// the chunk array, clearing, templates, the statistics text and the
// database's own small functions.
#include <new>

#include "DBTestSupport.h"

namespace kpxtest {
namespace {

TEST(DBConstruction, CapacityBelowOneIsAnAssertion) {
  EXPECT_AGENT_FAILURE(DB(0), "assertion failed");
  std::string report = failureReport([] { DB db(0); });
  EXPECT_NE(report.find("error at DB:14: assertion failed"), std::string::npos) << report;
}

TEST(FormatBytes, MegabytesAreTruncated) {
  struct Case {
    long bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 MB (=0 bytes)"},
      {1048575, "0 MB (=1048575 bytes)"},
      {3145728, "3 MB (=3145728 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(str(formatBytes(c.bytes)), c.text);
  EXPECT_EQ(x_abs(-5), 5);
  EXPECT_EQ(x_abs(7), 7);
}

class TableTest : public DBTest {};

TEST_F(TableTest, NewTableAnswersAbsentEverywhere) {
  for (int id = 0; id < TABLE_COUNT; id++) {
    if (id == TABLE_STRING || id == TABLE_THREAD || id == TABLE_METHOD || id == TABLE_PROPERTIES) continue;
    for (int index : {0, 1, 255, 1279, 1280, 1 << 24}) {
      EXPECT_EQ(db()->tables[id]->getRecordModificationStamp(index), 0) << id << " " << index;
    }
  }
  EXPECT_EQ(db()->monitorTable->getRecord(5000, false), nullptr);
  EXPECT_EQ(db()->monitorTable->store.chunkCount, 5);
}

TEST_F(TableTest, ChunkArrayGrowsToExactlyTheNeededChunk) {
  MonitorTable* table = db()->monitorTable;
  ASSERT_EQ(table->store.capacity, 1280);
  ASSERT_NE(table->getRecord(1279, true), nullptr);
  EXPECT_EQ(table->store.chunkCount, 5);
  for (int c = 0; c < 4; c++) EXPECT_EQ(table->store.chunks[c], nullptr) << c;
  EXPECT_NE(table->store.chunks[4], nullptr);

  MonitorRecord* record = table->getRecord(1280, true);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(table->store.chunkCount, 6);
  EXPECT_EQ(table->store.capacity, 1536);
  // An absent record comes back with the template's values.
  EXPECT_EQ(record->stamp, 0);
  EXPECT_EQ(record->waitCount, 0);
}

TEST_F(TableTest, StampsDecidePresence) {
  ExceptionTable* table = db()->exceptionTable;
  ExceptionRecord* record = table->getRecord(3, true);
  record->count = 9;
  record->stamp = 4;
  EXPECT_EQ(table->getRecord(3, false), record);
  EXPECT_EQ(table->getRecordModificationStamp(3), 4);

  table->setRecordModificationStamp(3, -4);
  EXPECT_EQ(table->getRecord(3, false), record);
  EXPECT_EQ(table->getRecordModificationStamp(3), -4);

  table->setRecordModificationStamp(3, 0);
  EXPECT_EQ(table->getRecord(3, false), nullptr);
  EXPECT_EQ(table->getRecordModificationStamp(3), 0);

  // Setting a stamp makes an absent record present.
  table->setRecordModificationStamp(700, 2);
  EXPECT_EQ(table->getRecordModificationStamp(700), 2);
}

TEST_F(TableTest, NegativeIndicesAreAssertions) {
  const std::string expected = "error at DB:107: assertion failed";
  std::string report = failureReport([&] { db()->monitorTable->getRecord(-1, true); });
  EXPECT_NE(report.find(expected), std::string::npos) << report;
  report = failureReport([&] { db()->frameTable->setRecordModificationStamp(-5, 1); });
  EXPECT_NE(report.find(expected), std::string::npos) << report;
  report = failureReport([&] { db()->methodTable->getRecordModificationStamp(-2); });
  EXPECT_NE(report.find(expected), std::string::npos) << report;
}

TEST_F(TableTest, ClearTableForgetsRecordsAndRestartsThePool) {
  MonitorTable* table = db()->monitorTable;
  for (int i = 0; i < 3; i++) table->getRecord(table->pool.nextIndex(), true)->stamp = 1;
  table->getRecord(2000, true)->stamp = 1;
  table->pool.releaseIndex(2);
  int capacity = table->store.capacity;
  table->clearTable();
  EXPECT_EQ(table->store.capacity, capacity);
  for (int index : {1, 2, 3, 2000}) EXPECT_EQ(table->getRecordModificationStamp(index), 0) << index;
  EXPECT_EQ(table->pool.nextIndex(), 1);
  // Event records lose their values with the chunk.
  EventRecord* event = db()->eventTable->getRecord(5, true);
  event->values = new XVector<int, 10>();
  event->values->push(1);
  event->stamp = 1;
  db()->eventTable->clearTable();
  EXPECT_EQ(db()->eventTable->getRecord(5, false), nullptr);
}

TEST_F(TableTest, FrameTemplate) {
  FrameRecord* frame = db()->frameTable->getRecord(12, true);
  EXPECT_EQ(frame->stamp, 0);
  EXPECT_EQ(frame->parent, -1);
  EXPECT_EQ(frame->codePoint, 0);
  EXPECT_EQ(frame->firstChild, -1);
  EXPECT_EQ(frame->nextSibling, -1);
  EXPECT_EQ(db()->frameTable->getRecord(13, false), nullptr);
}

TEST_F(TableTest, TelemetryTableWindow) {
  TelemetryTable* tele = db()->teleTable;
  EXPECT_EQ(tele->store.capacity, 3600);
  EXPECT_EQ(tele->store.first, 0);
  EXPECT_EQ(tele->store.count, 0);
  EXPECT_EQ(tele->getRecordModificationStamp(0), 0);
  EXPECT_EQ(tele->store.records[0].values.length, 12);
  EXPECT_FALSE(tele->store.records[0].hasThreadStates);
  std::string report = failureReport([&] { tele->setRecordModificationStamp(-1, 1); });
  EXPECT_NE(report.find("error at DB:107: assertion failed"), std::string::npos) << report;
}

TEST_F(TableTest, PropertyStampChangesOnlyWithTheValue) {
  int id = db()->setProperty("kpx.test.value", 5);
  int index = db()->findPropertyRecordIndex(id);
  ASSERT_EQ(index, 11);
  EXPECT_EQ(db()->propertiesTable->getRecordModificationStamp(index), 1);

  db()->currentStamp = 7;
  EXPECT_EQ(db()->setProperty("kpx.test.value", 5), id);
  EXPECT_EQ(db()->propertiesTable->getRecordModificationStamp(index), 1);
  db()->setProperty("kpx.test.value", 6);
  EXPECT_EQ(db()->propertiesTable->getRecordModificationStamp(index), 7);
  EXPECT_EQ(db()->propertiesTable->getRecord(index, false)->value, 6);
  EXPECT_EQ(db()->findPropertyRecordIndex(id), index);
}

TEST_F(TableTest, StatisticsText) {
  std::string text = str(db()->getStatistics());
  // The method table: one live record, the whole initial chunk array.
  EXPECT_NE(text.find("method              " " records=       1/       0 - 10486016 allocated="), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nalloc_object_count   records=       0/       0 -     1280 allocated=0 MB (=40 bytes)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\ntele                 records=       0/       0 -        0 allocated="), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nevent                records=       0/       0 -     1280 allocated=0 MB (=40 bytes)\n"
                      "   counted records: total=0 with_excess=0\n"
                      "   myValues length: total=0 avg=0 max=0\n"
                      "   myValues bytes: total=0 MB (=0 bytes) avg=0 max=0\n"
                      "code_point "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n\ntelemetryLimit=3600\n\nString bodies: "), std::string::npos) << text;
  EXPECT_NE(text.find(" bytes)\nTFI: 0 MB (=88 bytes)\n\nTotal size: "), std::string::npos) << text;
  EXPECT_EQ(text.rfind(" bytes)\n"), text.size() - 8);
  // One line per table, in table id order, each name padded to 20.
  const char* names[] = {"string",     "thread",     "method",     "thread_frame", "monitor",
                         "cpu_profiling", "instance_count", "frame", "table_generation", "snapshot",
                         "alloc_info", "generation", "properties", "tele",         "exception",
                         "event",      "code_point", "call_count", "alloc_point",  "alloc_object_count"};
  size_t previous = 0;
  for (const char* name : names) {
    std::string line = std::string(name) + std::string(20 - strlen(name), ' ') + " records=";
    size_t at = text.find(line, previous);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_TRUE(at == 0 || text[at - 1] == '\n') << name;
    previous = at + 1;
  }
}

TEST_F(TableTest, StatisticsCountEventValuesAndStringBodies) {
  EventRecordTable* events = db()->eventTable;
  const int counts[] = {3, 12};
  for (int i = 0; i < 2; i++) {
    EventRecord* record = events->getRecord(i + 1, true);
    record->values = new XVector<int, 10>();
    for (int v = 0; v < counts[i]; v++) record->values->push(v);
    record->stamp = 1;
  }
  std::string text = str(db()->getStatistics());
  // Capacities 10 and 20: sizes 48 and 88.
  EXPECT_NE(text.find("   counted records: total=2 with_excess=1\n"
                      "   myValues length: total=15 avg=7 max=12\n"
                      "   myValues bytes: total=0 MB (=136 bytes) avg=68 max=88\n"),
            std::string::npos)
      << text;
  long bodies = 0;
  for (int id = 1; id < 100; id++) {
    StringRecord* record = db()->stringTable->store.getPtr(id, false);
    if (record != nullptr && record->text != nullptr) bodies += static_cast<long>(strlen(record->text));
  }
  EXPECT_NE(text.find("\nString bodies: " + str(formatBytes(bodies)) + "\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace kpxtest
