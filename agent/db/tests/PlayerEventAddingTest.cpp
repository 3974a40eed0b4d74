// Row operations from the Java side: queued in the calling thread's event
// buffer (found through a fake JVMTI function table), played into the event
// tables under ourLock. A failing record is logged and consumed.
#include <jvmti.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "agent/db/tests/DBTestSupport.h"
#include "cpu/EventRecords.h"
#include "cpu/EventTablePlayback.h"
#include "db/EventTable.h"
#include "db/PlayerEventAdding.h"
#include "startup/AgentGlobals.h"
#include "startup/Options.h"

namespace kpxtest {
namespace {

thread_local ThreadInfo* tCurrent = nullptr;

jvmtiError JNICALL fakeGetPhase(jvmtiEnv*, jvmtiPhase* phase) {
  *phase = JVMTI_PHASE_LIVE;
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fakeGetThreadLocalStorage(jvmtiEnv*, jthread, void** data) {
  *data = tCurrent;
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fakeGetThreadInfo(jvmtiEnv*, jthread, jvmtiThreadInfo*) { return JVMTI_ERROR_WRONG_PHASE; }

class PlayerEventAddingTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    myTable = {};
    myTable.GetPhase = fakeGetPhase;
    myTable.GetThreadLocalStorage = fakeGetThreadLocalStorage;
    myTable.GetThreadInfo = fakeGetThreadInfo;
    myEnv.functions = &myTable;
    mySavedJvmti = ourJVMTI;
    ourJVMTI = &myEnv;
    tCurrent = newThread("worker");
  }

  void TearDown() override {
    tCurrent = nullptr;
    for (ThreadInfo* info : myThreads) delete info;
    ourJVMTI = mySavedJvmti;
    EventMap::reset();
    PlayerEventAdding::reset();
    DBTest::TearDown();
  }

  ThreadInfo* newThread(const char* name) {
    LockHolder lock(&ourLock, "test");
    ThreadInfo* info = new ThreadInfo(XStringImpl<char>(name), XStringImpl<char>(), 1, 1, nullptr, false);
    info->onThreadStart(lock);
    myThreads.push_back(info);
    return info;
  }

  void play(ThreadInfo* info) {
    LockHolder lock(&ourLock, "test");
    info->playEvents(lock);
  }

  int create(const char* description) { return db()->createEventTableByDescription(XStringImpl<char>(description)); }

  EventRecord* row(int eventId) {
    int index = EventMap::rowIndexes().get(eventId, 0);
    return index > 0 ? db()->eventTable->getRecord(index, false) : nullptr;
  }

  static XStringImpl<char>* text(const char* value) { return new XStringImpl<char>(value); }

  std::vector<ThreadInfo*> myThreads;

 private:
  jvmtiInterface_1_ myTable;
  _jvmtiEnv myEnv;
  jvmtiEnv* mySavedJvmti = nullptr;
};

TEST_F(PlayerEventAddingTest, UnknownTablesQueueNothing) {
  create("A\n1\nuptime_ns\n1\n");
  for (int id : {31, 128, 33, -1}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(PlayerEventAdding::createTableRow(nullptr, id), 0);
    PlayerEventAdding::closeTableRow(nullptr, id, 1, false, text("freed at once"));
    PlayerEventAdding::deleteTableRow(nullptr, id, 1);
  }
  EXPECT_EQ(tCurrent->writePosition, 0);
  // Cell updates leave the table to the playback; a non-positive event id queues nothing.
  PlayerEventAdding::setStringColumn(nullptr, 32, 0, 1, text("freed at once"));
  PlayerEventAdding::setInt32Column(nullptr, 32, -1, 1, 5);
  PlayerEventAdding::setLongColumn(nullptr, 32, 0, 1, 5);
  EXPECT_EQ(tCurrent->writePosition, 0);
  PlayerEventAdding::setStringColumn(nullptr, 99, 4, 1, text("queued, freed when played"));
  EXPECT_EQ(tCurrent->writePosition, 6);
  play(tCurrent);
  EXPECT_EQ(ourEventCounter, 0);
}

TEST_F(PlayerEventAddingTest, RowLifecycleThroughTheBuffer) {
  int t = create("A\n6\nuptime_ns\n1\nuptime_ns.end\n1\nexception_str\n2\nn\n0\nl\n1\ns\n2\n");
  int id = PlayerEventAdding::createTableRow(nullptr, t);
  ASSERT_EQ(id, 1);
  PlayerEventAdding::setInt32Column(nullptr, t, id, 3, -7);
  PlayerEventAdding::setLongColumn(nullptr, t, id, 4, 0x700000008L);
  PlayerEventAdding::setStringColumn(nullptr, t, id, 5, text("cell"));
  PlayerEventAdding::closeTableRow(nullptr, t, id, true, text("failed"));
  EXPECT_EQ(row(id), nullptr);
  EXPECT_EQ(tCurrent->writePosition, 6 + 5 + 6 + 6 + 7);
  play(tCurrent);
  EventRecord* r = row(id);
  ASSERT_NE(r, nullptr);
  EXPECT_GT(readLongCell(r, 0), 0);
  EXPECT_EQ(readLongCell(r, 2), 0);
  EXPECT_EQ(textOf((*r->values)[4]), "failed");
  EXPECT_EQ((*r->values)[5], -7);
  EXPECT_EQ(readLongCell(r, 6), 0x700000008L);
  EXPECT_EQ(textOf((*r->values)[8]), "cell");
  PlayerEventAdding::closeTableRow(nullptr, t, id, false, nullptr);
  play(tCurrent);
  EXPECT_GE(readLongCell(row(id), 2), readLongCell(row(id), 0));
  EXPECT_EQ((*row(id)->values)[4], 0);
  PlayerEventAdding::deleteTableRow(nullptr, t, id);
  play(tCurrent);
  EXPECT_EQ(row(id), nullptr);
  EXPECT_EQ(db()->eventTables[t]->rowCount, 0);
}

TEST_F(PlayerEventAddingTest, ThreadsWithoutThreadInfoShareTheUnknownBuffer) {
  int t = create("A\n2\nuptime_ns\n1\nthread\n0\n");
  tCurrent = nullptr;
  int id = PlayerEventAdding::createTableRow(nullptr, t);
  EXPECT_EQ(ourThreadUnknown->writePosition, 6);
  play(ourThreadUnknown);
  ASSERT_NE(row(id), nullptr);
  EXPECT_EQ((*row(id)->values)[2], ourThreadUnknown->trn);
}

TEST_F(PlayerEventAddingTest, AgentThreadsOnlyWriteMessages) {
  int probe = create("P\n1\nuptime_ns\n1\n");
  tCurrent = newThread("KPXAgent-Worker");
  EXPECT_EQ(PlayerEventAdding::createTableRow(nullptr, probe), 0);
  PlayerEventAdding::addMessage(nullptr, XStringImpl<char>("Cat"), XStringImpl<char>("Msg"), XStringImpl<char>("Det"));
  PlayerEventAdding::addMessage(nullptr, XStringImpl<char>("Cat"), XStringImpl<char>("Two"), XStringImpl<char>(""));
  EXPECT_EQ(ourMessagesTableIndex, probe + 1);
  EXPECT_EQ(db()->nextEventTableId, probe + 2);
  play(tCurrent);
  ASSERT_NE(row(1), nullptr);
  EXPECT_EQ(row(1)->tableId, ourMessagesTableIndex);
  EXPECT_GT(readLongCell(row(1), 0), 0);
  EXPECT_EQ(textOf((*row(1)->values)[2]), "Cat");
  EXPECT_EQ(textOf((*row(1)->values)[3]), "Msg");
  EXPECT_EQ(textOf((*row(1)->values)[4]), "Det");
  EXPECT_EQ(textOf((*row(2)->values)[3]), "Two");
  EXPECT_EQ(str(db()->eventTables[ourMessagesTableIndex]->description), PlayerEventAdding::MESSAGES_DESCRIPTION);
}

TEST_F(PlayerEventAddingTest, FullBufferIsPlayedBeforeAppending) {
  int t = create("A\n1\nuptime_ns\n1\n");
  // Five-int records for a table that does not exist: played as nothing.
  const int filler[5] = {EVENT_SET_INT_COLUMN, 31, 1, 0, 0};
  for (int fill : {10234, 10235}) {
    SCOPED_TRACE(fill);
    play(tCurrent);
    tCurrent->writePosition = tCurrent->playPosition = 0;
    for (int i = 0; i + 5 <= fill; i += 5) tCurrent->appendEvent(filler, 5, nullptr);
    if (fill % 5 == 4) {
      const int allocation[4] = {EVENT_ALLOCATION, 0, 0, 0};
      tCurrent->appendEvent(allocation, 4, nullptr);
    }
    ASSERT_EQ(tCurrent->writePosition, fill);
    PlayerEventAdding::createTableRow(nullptr, t);
    if (fill == 10234) {
      EXPECT_EQ(tCurrent->writePosition, 10240);
      EXPECT_EQ(tCurrent->playPosition, 0);
    } else {
      EXPECT_EQ(tCurrent->writePosition, 6);
      EXPECT_EQ(tCurrent->playPosition, 0);
    }
  }
}

// A caller that has its own ThreadInfo at hand queues the very record the
// lookup would have queued, and is refused in the same cases.
TEST_F(PlayerEventAddingTest, OwnThreadRowsMatchLookedUpRows) {
  int t = create("A\n2\nuptime_ns\n1\nthread\n0\n");
  struct Case {
    const char* thread;
    int table;
    bool traced;
    bool started;
  } cases[] = {
      {"worker", t, false, true},
      {"traced", t, true, true},
      {"KPXAgent-Worker", t, false, false},
      {"worker", 31, false, false},
      {"worker", t + 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.thread) + " " + std::to_string(c.table));
    tCurrent = newThread(c.thread);
    tCurrent->traced = c.traced;
    int looked = PlayerEventAdding::createTableRow(nullptr, c.table);
    int own = PlayerEventAdding::createOwnTableRow(nullptr, tCurrent, c.table);
    if (!c.started) {
      EXPECT_EQ(looked, 0);
      EXPECT_EQ(own, 0);
      EXPECT_EQ(tCurrent->writePosition, 0);
      continue;
    }
    ASSERT_EQ(own, looked + 1);
    ASSERT_EQ(tCurrent->writePosition, 12);
    const int* a = tCurrent->eventBuffer;
    const int* b = a + 6;
    const int node = c.traced ? -1 : 0;
    EXPECT_EQ(std::vector<int>({a[0], a[1], a[2], a[5]}), std::vector<int>({EVENT_CREATE_ROW, c.table, looked, node}));
    EXPECT_EQ(std::vector<int>({b[0], b[1], b[2], b[5]}), std::vector<int>({EVENT_CREATE_ROW, c.table, own, node}));
    EXPECT_LE(getLong(a + 3), getLong(b + 3));
    play(tCurrent);
    EXPECT_EQ((*row(own)->values)[2], tCurrent->trn);
    EXPECT_EQ((*row(looked)->values)[2], tCurrent->trn);
  }
}

// A fixed text sets the cell as an owned one does, and stays its caller's:
// it is not on the heap here, so freeing it would be caught.
TEST_F(PlayerEventAddingTest, FixedTextsSetCellsAndAreNotFreed) {
  int t = create("A\n2\nuptime_ns\n1\nkind\n2\n");
  static const XStringImpl<char> fixed("loaded");
  int owned = PlayerEventAdding::createTableRow(nullptr, t);
  PlayerEventAdding::setStringColumn(nullptr, t, owned, 1, text("loaded"));
  std::vector<int> rows;
  for (int i = 0; i < 2; i++) {
    int id = PlayerEventAdding::createTableRow(nullptr, t);
    int record[6] = {EVENT_SET_FIXED_STRING_COLUMN, t, id, 1, 0, 0};
    putText(record + 4, const_cast<XStringImpl<char>*>(&fixed));
    tCurrent->appendEvent(record, 6, nullptr);
    rows.push_back(id);
  }
  play(tCurrent);
  int expected = (*row(owned)->values)[2];
  EXPECT_EQ(textOf(expected), "loaded");
  for (int id : rows) EXPECT_EQ((*row(id)->values)[2], expected);
  EXPECT_EQ(str(fixed), "loaded");
}

// A record that failed when played used to stay at the play position, so
// that every later playback of the thread, and every transfer, failed too.
TEST_F(PlayerEventAddingTest, FailingRecordsAreLoggedAndConsumed) {
  int t = create("A\n2\nuptime_ns\n1\nn\n0\n");
  int id = PlayerEventAdding::createTableRow(nullptr, t);
  PlayerEventAdding::setInt32Column(nullptr, t, id, 9, 1);
  PlayerEventAdding::setStringColumn(nullptr, t, id, 0, text("wrong column type, freed"));
  PlayerEventAdding::setLongColumn(nullptr, t, id, -1, 1);
  PlayerEventAdding::setInt32Column(nullptr, t, id, 1, 42);
  std::string log = logAppendedBy([&] { play(tCurrent); });
  EXPECT_NE(log.find("DB:1131"), std::string::npos) << log;
  EXPECT_NE(log.find("DB:1132"), std::string::npos) << log;
  EXPECT_NE(log.find("DB:1153"), std::string::npos) << log;
  EXPECT_EQ(tCurrent->playPosition, tCurrent->writePosition);
  EXPECT_EQ((*row(id)->values)[2], 42);
}

TEST_F(PlayerEventAddingTest, UnknownRecordKindDropsTheRestOfTheBuffer) {
  const int bad[1] = {17};
  tCurrent->appendEvent(bad, 1, nullptr);
  LockHolder lock(&ourLock, "test");
  std::string log = logAppendedBy([&] { tCurrent->playEvents(lock); });
  EXPECT_NE(log.find("unexpected eventId: 17"), std::string::npos) << log;
  EXPECT_EQ(tCurrent->playPosition, tCurrent->writePosition);
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

TEST_F(PlayerEventAddingTest, ForeignKeyClosesAnOpenMasterRow) {
  int master = create("M\n2\nuptime_ns\n1\nuptime_ns.end\n1\n");
  int dependent = create(("D\n2\nuptime_ns\n1\n" + std::to_string(master) + "\n3\n").c_str());
  int m = PlayerEventAdding::createTableRow(nullptr, master);
  int d = PlayerEventAdding::createTableRow(nullptr, dependent);
  PlayerEventAdding::setInt32Column(nullptr, dependent, d, 1, m);
  std::string log = logAppendedBy([&] { play(tCurrent); });
  EXPECT_NE(log.find("warning: incorrect probe behavior: master table row had not been closed when dependent "
                     "row's FK was set:\n  uptime(ms): "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  master: M; eventId=1\n  dependent: D; eventId=2\n  said once for these two tables"),
            std::string::npos)
      << log;
  EXPECT_EQ(readLongCell(row(m), 2), readLongCell(row(d), 0));

  // A second link finds the stand-in end and keeps it; the master's own
  // close then gives it its real end.
  int later = PlayerEventAdding::createTableRow(nullptr, dependent);
  PlayerEventAdding::setInt32Column(nullptr, dependent, later, 1, m);
  play(tCurrent);
  EXPECT_EQ(readLongCell(row(m), 2), readLongCell(row(d), 0));
  PlayerEventAdding::closeTableRow(nullptr, master, m, false, nullptr);
  play(tCurrent);
  EXPECT_GT(readLongCell(row(m), 2), readLongCell(row(later), 0));
  EXPECT_EQ(db()->eventTables[dependent]->openMasterRows, 2);
}

// Linking detail rows from inside the master's method, the natural use, used
// to log the four-line warning for every master row. Now each pair of tables
// is warned of once, and its dependent rows linked to an open master are
// counted whenever a line is asked for and the count grew; a clear of the
// rows starts nothing anew.
TEST_F(PlayerEventAddingTest, AnOpenMasterRowIsWarnedOfOncePerPairAndItsDependentRowsCounted) {
  int requests = create("Requests\n2\nuptime_ns\n1\nuptime_ns.end\n1\n");
  std::string fk = std::to_string(requests);
  int lookups = create(("Lookups\n2\nuptime_ns\n1\n" + fk + "\n3\n").c_str());
  int writes = create(("Writes\n2\nuptime_ns\n1\n" + fk + "\n3\n").c_str());
  // Each request: two lookups and one write inside it, linked at once.
  auto serve = [&](int count, bool closedFirst) {
    for (int i = 0; i < count; i++) {
      int request = PlayerEventAdding::createTableRow(nullptr, requests);
      if (closedFirst) PlayerEventAdding::closeTableRow(nullptr, requests, request, false, nullptr);
      for (int table : {lookups, lookups, writes}) {
        int detail = PlayerEventAdding::createTableRow(nullptr, table);
        PlayerEventAdding::setInt32Column(nullptr, table, detail, 1, request);
      }
      if (!closedFirst) PlayerEventAdding::closeTableRow(nullptr, requests, request, false, nullptr);
    }
    play(tCurrent);
  };
  auto countLines = [&] {
    LockHolder lock(&ourLock, "test");
    return logAppendedBy([&] { logOpenMasterRowCounts(lock); });
  };
  const std::string warning =
      "warning: incorrect probe behavior: master table row had not been closed when dependent row's FK was set:";

  std::string log = logAppendedBy([&] { serve(300, false); });
  EXPECT_EQ(occurrences(log, warning), 2u) << log;
  EXPECT_EQ(occurrences(log, "  master: Requests; eventId=1\n  dependent: Lookups; eventId=2\n"), 1u) << log;
  EXPECT_EQ(occurrences(log, "  master: Requests; eventId=1\n  dependent: Writes; eventId=4\n"), 1u) << log;
  EXPECT_EQ(db()->eventTables[requests]->rowCount, 1200);
  log = countLines();
  EXPECT_EQ(occurrences(log, warning), 2u) << log;
  EXPECT_EQ(occurrences(log, warning + " 600 dependent rows so far; master: Requests; dependent: Lookups"), 1u) << log;
  EXPECT_EQ(occurrences(log, warning + " 300 dependent rows so far; master: Requests; dependent: Writes"), 1u) << log;
  EXPECT_EQ(countLines(), "");

  // The rule kept: no warning and no count.
  log = logAppendedBy([&] { serve(50, true); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(countLines(), "");

  // After a clear each pair goes on counting, without a new warning.
  XVector<int, 10> cleared;
  cleared.push(requests);
  clearEventTablesByIds(cleared);
  int request = PlayerEventAdding::createTableRow(nullptr, requests);
  int write = PlayerEventAdding::createTableRow(nullptr, writes);
  PlayerEventAdding::setInt32Column(nullptr, writes, write, 1, request);
  log = logAppendedBy([&] {
    play(tCurrent);
    serve(20, false);
  });
  EXPECT_EQ(log, "");
  log = countLines();
  EXPECT_EQ(occurrences(log, warning), 2u) << log;
  EXPECT_EQ(occurrences(log, warning + " 640 dependent rows so far; master: Requests; dependent: Lookups"), 1u) << log;
  EXPECT_EQ(occurrences(log, warning + " 321 dependent rows so far; master: Requests; dependent: Writes"), 1u) << log;
  EXPECT_EQ(db()->eventTables[requests]->rowCount, 20 * 4 + 2);
}

TEST_F(PlayerEventAddingTest, TracedThreadsTakeTheirFrameAtPlayTime) {
  int t = create("A\n2\nuptime_ns\n1\nframe\n0\n");
  tCurrent->traced = true;
  tCurrent->tracingFrame = 5;
  int id = PlayerEventAdding::createTableRow(nullptr, t);
  tCurrent->tracingFrame = 42;
  play(tCurrent);
  EXPECT_EQ((*row(id)->values)[2], 42);
  EXPECT_TRUE(tCurrent->traced);
}

TEST_F(PlayerEventAddingTest, ThreadEndPlaysTheBufferFirst) {
  int t = create("A\n1\nuptime_ns\n1\n");
  int id = PlayerEventAdding::createTableRow(nullptr, t);
  LockHolder lock(&ourLock, "test");
  tCurrent->onThreadEnd(lock);
  EXPECT_NE(row(id), nullptr);
}

// Rows over the limit used to vanish without a word. The family's rows are
// counted when played: rows still queued pass the first check and are
// refused at play time, later ones already when queued; either way each
// table says so once.
TEST_F(PlayerEventAddingTest, EachTableSaysOnceThatItReachedTheRowLimit) {
  int saved = ourOptions.probeTableLengthLimit;
  ourOptions.probeTableLengthLimit = 2;
  int master = create("Orders\n1\nuptime_ns\n1\n");
  int dependent = create((std::string("Lines\n2\nuptime_ns\n1\n") + std::to_string(master) + "\n3\n").c_str());
  int other = create("Other\n1\nuptime_ns\n1\n");
  std::vector<int> ids;
  std::string log = logAppendedBy([&] {
    for (int i = 0; i < 3; i++) ids.push_back(PlayerEventAdding::createTableRow(nullptr, master));
    play(tCurrent);
    ids.push_back(PlayerEventAdding::createTableRow(nullptr, master));
    ids.push_back(PlayerEventAdding::createTableRow(nullptr, dependent));
    ids.push_back(PlayerEventAdding::createTableRow(nullptr, other));
    play(tCurrent);
  });
  ourOptions.probeTableLengthLimit = saved;
  EXPECT_EQ(db()->eventTables[master]->rowCount, 2);
  EXPECT_EQ(row(ids[2]), nullptr);
  EXPECT_EQ(ids[3], 0);
  EXPECT_EQ(ids[4], 0);
  EXPECT_NE(row(ids[5]), nullptr);
  const std::string tail = ": further rows are dropped; the option probetablelengthlimit= sets the limit";
  EXPECT_EQ(occurrences(log, "Event table \"Orders\" reached the row limit of 2" + tail), 1u) << log;
  EXPECT_EQ(occurrences(log, "Event table \"Lines\" reached the row limit of 2 (its rows count with those of table "
                             "\"Orders\")" + tail),
            1u)
      << log;
  EXPECT_EQ(occurrences(log, "reached the row limit"), 2u) << log;
}

TEST_F(PlayerEventAddingTest, ConcurrentThreadsGetDistinctEventIds) {
  int t = create("A\n1\nuptime_ns\n1\n");
  ThreadInfo* infos[2] = {newThread("one"), newThread("two")};
  std::vector<int> ids[2];
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; k++) {
    threads.emplace_back([&, k] {
      tCurrent = infos[k];
      for (int i = 0; i < 1000; i++) ids[k].push_back(PlayerEventAdding::createTableRow(nullptr, t));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<int> all(ids[0].begin(), ids[0].end());
  all.insert(ids[1].begin(), ids[1].end());
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 2000);
}

}  // namespace
}  // namespace kpxtest
