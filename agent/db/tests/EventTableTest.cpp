// Event tables: the description parser and its codes, schema rules, rows,
// closing, deleting, the family row limit, clearing and top names, with the
// master cycles and non-numeric foreign keys that must not hang or fail.
#include <string>
#include <vector>

#include "agent/db/tests/DBTestSupport.h"
#include "db/EventTable.h"
#include "db/PlayerEventAdding.h"
#include "startup/Options.h"

namespace kpxtest {
namespace {

// A description from its lines joined with "\n".
XStringImpl<char> lines(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& p : parts) text += p + "\n";
  return XStringImpl<char>(text.c_str());
}

class EventTableTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    mySavedLimit = ourOptions.probeTableLengthLimit;
  }
  void TearDown() override {
    ourOptions.probeTableLengthLimit = mySavedLimit;
    EventMap::reset();
    PlayerEventAdding::reset();
    DBTest::TearDown();
  }

  int create(const std::vector<std::string>& parts) { return db()->createEventTableByDescription(lines(parts)); }

  EventRecord* startRow(int table, int eventId, long start) {
    LockHolder lock(&ourLock, "test");
    return createEventTableRecord(lock, table, eventId, start, 0, 7);
  }

  void close(int table, int eventId, long end, const char* exception = nullptr) {
    LockHolder lock(&ourLock, "test");
    XStringImpl<char> text(exception != nullptr ? exception : "");
    closeEventTableRowImpl(lock, table, eventId, end, exception != nullptr ? &text : nullptr);
  }

  EventRecord* row(int eventId) {
    int index = EventMap::rowIndexes().get(eventId, 0);
    return index > 0 ? db()->eventTable->getRecord(index, false) : nullptr;
  }

 private:
  int mySavedLimit = 0;
};

TEST_F(EventTableTest, DescriptionCodes) {
  struct Case {
    std::string text;
    int result;
  };
  const Case cases[] = {
      {"", -3},
      {"A", -4},
      {"A\n", -4},
      {"A\n0\nuptime_ns\n1", -5},
      {"A\nx\nuptime_ns\n1", -5},
      {"A\n-1\nuptime_ns\n1", -5},
      {"A\n1x\nuptime_ns\n1", -5},
      {"A\n2\nuptime_ns\n1\nB", -7},
      {"A\n2\nuptime_ns\n1", -6},
      {"A\n1\nuptime_ns\n9", -8},
      {"A\n1\nuptime_ns\n-1", -8},
      {"A\n1\nuptime_ns", -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(db()->createEventTableByDescription(XStringImpl<char>(c.text.c_str())), c.result);
  }
  EXPECT_EQ(db()->nextEventTableId, 32);
}

// What a probe's author reads when the database cannot take a description:
// the table and the fault, with the code the database answers.
TEST_F(EventTableTest, DescriptionFaultsNameTheTableAndWhatIsWrong) {
  struct Case {
    std::string text;
    int result;
    std::string fault;
  };
  const Case cases[] = {
      {"Hits\n2\nuptime_ns\n1\ncount\n0\n", 0, ""},
      {"", -3, "event table: the description is empty; its first line is the table's name"},
      {"Hits", -4, "event table \"Hits\": no column count after the name"},
      {"Hits\ntwo\nuptime_ns\n1", -5, "event table \"Hits\": the column count \"two\" is not a number above 0"},
      {"Hits\n3\nuptime_ns\n1\ncount\n0", -6,
       "event table \"Hits\": the count says 3 columns but the lines give only 2"},
      {"Hits\n2\nuptime_ns\n1\ncount", -7, "event table \"Hits\": column \"count\" has no type line"},
      {"Hits\n2\nuptime_ns\n1\ncount\n9", -8,
       "event table \"Hits\": column \"count\" has the type code 9; the codes are 0 to 5"},
      {"Hits\n1\ncount\n0\n", 0,
       "event table \"Hits\": no \"uptime_ns\" column; every event table needs one, of type 1 (long), for the row's "
       "start"},
      {"Hits\n2\nuptime_ns\n0\ncount\n0\n", 0,
       "event table \"Hits\": column \"uptime_ns\" must have the type 1 (long), not 0 (int)"},
      {"Hits\n2\nuptime_ns\n1\nthread\n2\n", 0,
       "event table \"Hits\": column \"thread\" must have the type 0 (int), not 2 (string)"},
      {"Hits\n2\nuptime_ns\n1\nuptime_ns\n1\n", 0, "event table \"Hits\": column \"uptime_ns\" is given twice"},
      {"Hits\n3\nuptime_ns\n1\n40\n3\n41\n3\n", 0,
       "event table \"Hits\": column \"41\" is a second foreign key (type 3); a table names one master table at "
       "most"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    XStringImpl<char> text(c.text.c_str());
    int result = 1;
    EXPECT_EQ(str(eventTableDescriptionFault(text, &result)), c.fault);
    EXPECT_EQ(result, c.result);
    if (c.result < 0) {
      EXPECT_EQ(db()->createEventTableByDescription(text), c.result);
    }
  }
}

TEST_F(EventTableTest, TablesAndTheirSchema) {
  EXPECT_EQ(create({"A", "1", "uptime_ns", "1"}), 32);
  EXPECT_EQ(create({"A", "1", "uptime_ns", "1"}), 33);
  EventTable* a = db()->eventTables[32];
  EXPECT_EQ(a->slotCount, 2);
  EXPECT_EQ(a->masterTableId, -1);
  EXPECT_EQ(db()->findEventTableByDescription(lines({"A", "1", "uptime_ns", "1"})), 32);
  EXPECT_EQ(db()->findEventTableByDescription(lines({"B", "1", "uptime_ns", "1"})), -1);

  // Blank lines are dropped; a type that is not a number makes an int column.
  EXPECT_EQ(db()->createEventTableByDescription(
                XStringImpl<char>("\n\nB\n\n3\nuptime_ns\n\n1\nc\nabc\nuptime_ns.end\n1\nignored\n")),
            34);
  EventTable* b = db()->eventTables[34];
  EXPECT_EQ(str(b->name), "B");
  EXPECT_EQ(b->columnTypes[1], COLUMN_INT);
  EXPECT_EQ(b->slotCount, 5);
  EXPECT_EQ(b->slotOffsets[2], 3);
  EXPECT_EQ(b->uptimeEndColumn, 2);
}

TEST_F(EventTableTest, SchemaViolationsStoreNothing) {
  struct Case {
    std::vector<std::string> parts;
    const char* place;
  };
  const Case cases[] = {
      {{"A", "1", "thread", "0"}, "DB:1099"},
      {{"A", "2", "uptime_ns", "0", "x", "1"}, "DB:1020"},
      {{"A", "2", "uptime_ns", "1", "uptime_ns", "1"}, "DB:1023"},
      {{"A", "3", "uptime_ns", "1", "40", "3", "41", "3"}, "DB:1093"},
      {{"A", "2", "uptime_ns", "1", "frame", "2"}, "DB:1020"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    std::string report = failureReport([&] { create(c.parts); });
    EXPECT_NE(report.find(c.place), std::string::npos) << report;
  }
  EXPECT_EQ(db()->nextEventTableId, 32);
  for (int id = 0; id < DB::EVENT_TABLE_SLOTS; id++) EXPECT_EQ(db()->eventTables[id], nullptr);
}

TEST_F(EventTableTest, NinetySixTablesAtMost) {
  for (int i = 0; i < 96; i++) ASSERT_EQ(create({"T", "1", "uptime_ns", "1"}), 32 + i);
  EXPECT_EQ(create({"T", "1", "uptime_ns", "1"}), -1);
  EXPECT_EQ(create({"bad"}), -1);
}

TEST_F(EventTableTest, RowsCloseAndDelete) {
  int t = create({"A", "5", "uptime_ns", "1", "uptime_ns.end", "1", "exception_str", "2", "thread", "0", "frame", "0"});
  EventRecord* r = startRow(t, 5, 0x100000001L);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->valueCount(), 7);
  EXPECT_EQ(readLongCell(r, 0), 0x100000001L);
  EXPECT_EQ((*r->values)[5], 7);
  EXPECT_EQ(r->eventId, 5);

  // End time 0 stores only the exception text.
  close(t, 5, 0, "boom");
  EXPECT_EQ(readLongCell(row(5), 2), 0);
  EXPECT_EQ(textOf((*row(5)->values)[4]), "boom");
  close(t, 5, 0x200000000L);
  EXPECT_EQ(readLongCell(row(5), 2), 0x200000000L);
  EXPECT_EQ((*row(5)->values)[4], 0);

  // A close of an unknown event id starts a row with zero cells.
  close(t, 6, 99);
  EXPECT_EQ(readLongCell(row(6), 0), 0);
  EXPECT_EQ(readLongCell(row(6), 2), 99);

  int index = EventMap::rowIndexes().get(5, 0);
  db()->currentStamp = 4;
  db()->eventTables[t]->deleteEvent(index, 4);
  EXPECT_EQ(row(5), nullptr);
  EXPECT_EQ(db()->eventTable->getRecordModificationStamp(index), -4);
  EXPECT_EQ(db()->eventTables[t]->rowCount, 1);
  // A deleted id starts afresh, in the released row.
  EXPECT_NE(startRow(t, 5, 1), nullptr);
  EXPECT_EQ(EventMap::rowIndexes().get(5, 0), index);
}

TEST_F(EventTableTest, MinimumLastingTimeDropsShortRows) {
  int t = create({"A", "2", "uptime_ns", "1", "uptime_ns.end", "1"});
  db()->eventTables[t]->minimumLastingTimeMs = 5;
  startRow(t, 1, 1000000000L);
  close(t, 1, 1000000000L + 4999999);
  EXPECT_EQ(row(1), nullptr);
  EXPECT_EQ(db()->eventTables[t]->rowCount, 0);
  startRow(t, 2, 1000000000L);
  close(t, 2, 1000000000L + 5000000);
  ASSERT_NE(row(2), nullptr);
}

TEST_F(EventTableTest, FamilyLimitAndClearing) {
  ourOptions.probeTableLengthLimit = 3;
  int master = create({"M", "2", "uptime_ns", "1", "uptime_ns.end", "1"});
  int dependent = create({"D", "2", "uptime_ns", "1", std::to_string(master), "3"});
  int grandChild = create({"G", "2", "uptime_ns", "1", std::to_string(dependent), "3"});
  int other = create({"O", "1", "uptime_ns", "1"});
  EXPECT_EQ(db()->eventTables[grandChild]->getTopMasterTable(), db()->eventTables[master]);
  EXPECT_NE(startRow(master, 1, 1), nullptr);
  EXPECT_NE(startRow(dependent, 2, 1), nullptr);
  EXPECT_NE(startRow(grandChild, 3, 1), nullptr);
  EXPECT_EQ(startRow(dependent, 4, 1), nullptr);
  EXPECT_EQ(db()->eventTables[master]->rowCount, 3);
  EXPECT_NE(startRow(other, 5, 1), nullptr);

  EXPECT_EQ(str(getTopEventTableNamesForLimit(-1)), "M\nO");
  EXPECT_EQ(str(getTopEventTableNamesForLimit(0)), "M\nO");
  EXPECT_EQ(str(getTopEventTableNamesForLimit(3)), "M");

  std::string expected = "#" + std::to_string(master) + " M\n#" + std::to_string(dependent) + " D\n#" +
                         std::to_string(grandChild) + " G\n";
  EXPECT_EQ(str(clearEventTablesByName(XStringImpl<char>("M\nnone\n"))), expected);
  EXPECT_EQ(row(1), nullptr);
  EXPECT_EQ(row(3), nullptr);
  EXPECT_NE(row(5), nullptr);
  EXPECT_EQ(db()->eventTables[master]->rowCount, 0);
  EXPECT_EQ(str(getTopEventTableNamesForLimit(1)), "O");

  XVector<int, 10> ids;
  EXPECT_EQ(str(clearEventTablesByIds(ids)), "");
  ids.push(120);
  EXPECT_EQ(str(clearEventTablesByIds(ids)), "#120\n");
}

// Tables naming each other used to walk their chain for ever under ourLock.
TEST_F(EventTableTest, MasterCyclesEndAtTheirLowestId) {
  int first = create({"X", "2", "uptime_ns", "1", "33", "3"});
  int second = create({"Y", "2", "uptime_ns", "1", "32", "3"});
  int self = create({"S", "2", "uptime_ns", "1", "34", "3"});
  int tail = create({"T", "2", "uptime_ns", "1", "33", "3"});
  ASSERT_EQ(first, 32);
  ASSERT_EQ(self, 34);
  EXPECT_EQ(db()->eventTables[first]->getTopMasterTable(), db()->eventTables[32]);
  EXPECT_EQ(db()->eventTables[second]->getTopMasterTable(), db()->eventTables[32]);
  EXPECT_EQ(db()->eventTables[tail]->getTopMasterTable(), db()->eventTables[32]);
  EXPECT_EQ(db()->eventTables[self]->getTopMasterTable(), db()->eventTables[34]);
  startRow(second, 1, 1);
  startRow(tail, 2, 1);
  EXPECT_EQ(db()->eventTables[32]->rowCount, 2);
  EXPECT_EQ(str(clearEventTablesByName(XStringImpl<char>("Y"))), "#32 X\n#33 Y\n#35 T\n");
  EXPECT_EQ(db()->eventTables[32]->rowCount, 0);
}

// A foreign key that is not a number names master 0, which used to fail the
// id set's assertion in every clear.
TEST_F(EventTableTest, NonNumericForeignKeyClears) {
  int t = create({"N", "2", "uptime_ns", "1", "master", "3"});
  EXPECT_EQ(db()->eventTables[t]->masterTableId, 0);
  EXPECT_EQ(db()->eventTables[t]->getTopMasterTable(), db()->eventTables[t]);
  startRow(t, 1, 1);
  EXPECT_EQ(str(clearEventTablesByName(XStringImpl<char>("N"))), "#32 N\n");
  EXPECT_EQ(row(1), nullptr);
  XVector<int, 10> ids;
  ids.push(0);
  ids.push(-1);
  ids.push(200);
  EXPECT_EQ(str(clearEventTablesByIds(ids)), "");
}

TEST_F(EventTableTest, StringCellsKeepTheirStringsThroughCollection) {
  int t = create({"A", "3", "uptime_ns", "1", "s", "2", "c", "4"});
  EventRecord* live = startRow(t, 1, 1);
  (*live->values)[2] = StringPool::getStrIDImpl("kept by string cell", false);
  (*live->values)[3] = StringPool::getStrIDImpl("kept by class cell", false);
  EventRecord* gone = startRow(t, 2, 1);
  (*gone->values)[2] = StringPool::getStrIDImpl("only in a deleted row", false);
  db()->eventTables[t]->deleteEvent(EventMap::rowIndexes().get(2, 0), 1);
  XSet<int> used(100);
  addEventTableStringIds(db(), used);
  EXPECT_TRUE(used.contains(StringPool::getStrIDImpl("kept by string cell", false)));
  EXPECT_TRUE(used.contains(StringPool::getStrIDImpl("kept by class cell", false)));
  EXPECT_FALSE(used.contains(StringPool::getStrIDImpl("only in a deleted row", false)));
}

TEST_F(EventTableTest, CollectionKeepsLiveCellsAndDropsDeletedOnes) {
  int t = create({"A", "2", "uptime_ns", "1", "s", "2"});
  db()->currentStamp = 2;
  EventRecord* live = startRow(t, 1, 1);
  int kept = StringPool::getStrIDImpl("kept by a live row", false);
  (*live->values)[2] = kept;
  EventRecord* gone = startRow(t, 2, 1);
  int dropped = StringPool::getStrIDImpl("only in a deleted row", false);
  (*gone->values)[2] = dropped;
  db()->eventTables[t]->deleteEvent(EventMap::rowIndexes().get(2, 0), 2);
  for (int i = 0; i < 10000; i++) StringPool::getStrIDImpl(("filler " + std::to_string(i)).c_str(), false);
  db()->currentStamp = 3;
  LockHolder lock(&ourLock, "test");
  StringPool::collectGarbageStrings(lock);
  EXPECT_EQ(textOf(kept), "kept by a live row");
  EXPECT_EQ(StringPool::getStrIDImpl("kept by a live row", false), kept);
  EXPECT_EQ(db()->stringTable->getRecordModificationStamp(dropped), -3);
}

}  // namespace
}  // namespace kpxtest
