// The database's start-up contents: the order in which texts enter the
// string pool pins the ids the front end sees, the pseudo threads, the
// fixed property records and the pseudo method.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "DBTestSupport.h"
#include "foundation/OsSpecific.h"
#include "startup/Options.h"

namespace kpxtest {
namespace {

std::string commandLineOfThisProcess() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string joined;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (!joined.empty()) joined += "\n";
    joined += raw.substr(start, end - start);
    start = end + 1;
  }
  return joined;
}

std::vector<std::string> pooledTexts() {
  std::vector<std::string> texts;
  for (int id = 1; id < ourDB->stringTable->store.capacity; id++) {
    if (ourDB->stringTable->getRecordModificationStamp(id) == 0) break;
    texts.push_back(textOf(id));
  }
  return texts;
}

class StartupTest : public DBTest {
 protected:
  void createDatabase() override {
    log_ = logAppendedBy([] { DB::createAndInitializeDB(3600); });
  }
  std::string log_;
};

TEST_F(StartupTest, StringTableHoldsTheStartupTextsInIdOrder) {
  std::vector<std::string> texts = pooledTexts();
  ASSERT_EQ(texts.size(), 21u);
  std::vector<std::string> expected = {
      "",
      "<Oldest finished threads>",
      "VM Start",
      "<Thread could not be retrieved>",
      "<unknown>",
      "telec.non.heap.memory.max.kb",
      "telec.unloaded.class.count",
      "telec.peak.thread.count",
      "telec.total.started.thread.count",
      "telec.deadlock.found",
      "telec.heap.memory.max.kb",
      "tq.system.physical.memory.mb",
      texts[12],  // the start time, checked below
      "kpx.vm.starttime",
      commandLineOfThisProcess(),
      "kpx.command.line",
      "<<own>>",
      "()",
      "own",
      "void",
      "kpx.ide_project_name",
  };
  EXPECT_EQ(texts, expected);
  // Milliseconds since the epoch: 13 digits until the year 2286.
  EXPECT_EQ(texts[12].size(), 13u);
  EXPECT_TRUE(std::all_of(texts[12].begin(), texts[12].end(), [](char c) { return c >= '0' && c <= '9'; }))
      << texts[12];
  for (int id = 1; id <= 21; id++) EXPECT_EQ(db()->stringTable->getRecordModificationStamp(id), 1) << id;
}

TEST_F(StartupTest, PseudoThreadsHaveRowsAndThreeAreRegistered) {
  struct Case {
    ThreadInfo* thread;
    const char* name;
    bool registered;
  };
  const Case cases[] = {
      {ourOldestFinishedThreads, "<Oldest finished threads>", false},
      {ourVMStartThread, "VM Start", true},
      {ourUnknownAllocatorThread, "<Thread could not be retrieved>", true},
      {ourThreadUnknown, "<unknown>", true},
  };
  int trn = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.thread, nullptr);
    EXPECT_EQ(c.thread->trn, trn);
    EXPECT_EQ(c.thread->threadRecordIndex, trn);
    EXPECT_EQ(c.thread->tfiIndex, trn);
    EXPECT_EQ(str(c.thread->name), c.name);
    EXPECT_EQ(ThreadInfo::ourTRN2ThreadInfo.get(trn, nullptr), c.thread);
    EXPECT_EQ(ourAllThreadInfos.contains(c.thread), c.registered);
    ThreadRecord* row = db()->threadTable->getRecord(c.thread->threadRecordIndex, false);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->stamp, 1);
    EXPECT_EQ(textOf(row->name), c.name);
    EXPECT_EQ(textOf(row->groupName), "");
    EXPECT_EQ(row->tfiIndex, trn);
    EXPECT_EQ(row->trn, trn);
    EXPECT_EQ(row->nativeThreadId, 0);
    EXPECT_EQ(row->daemon, 0);
    EXPECT_EQ(row->startUptimeNs, 0);
    EXPECT_EQ(row->endUptimeNs, 0);
    EXPECT_EQ(c.thread->appliedNameId, row->name);
    trn++;
  }
  EXPECT_EQ(ourAllThreadInfos.count, 3);
}

TEST_F(StartupTest, PropertyRecords) {
  long memory = getSystemPhysicalMemorySize();
  struct Case {
    int index;
    std::string name;
    int value;
  };
  const Case cases[] = {
      {1, "telec.non.heap.memory.max.kb", 0},
      {2, "telec.unloaded.class.count", 0},
      {3, "telec.peak.thread.count", 0},
      {4, "telec.total.started.thread.count", 0},
      {5, "telec.deadlock.found", 0},
      {6, "telec.heap.memory.max.kb", 0},
      {7, "tq.system.physical.memory.mb", static_cast<int>(memory >> 20)},
      {8, "kpx.vm.starttime", 13},
      {9, "kpx.command.line", 15},
      {10, "kpx.ide_project_name", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PropertyRecord* record = db()->propertiesTable->getRecord(c.index, false);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->stamp, 1);
    EXPECT_EQ(textOf(record->name), c.name);
    EXPECT_EQ(record->value, c.value);
    EXPECT_EQ(db()->findPropertyRecordIndex(record->name), c.index);
  }
  EXPECT_EQ(db()->propertiesTable->getRecord(11, false), nullptr);
  EXPECT_EQ(db()->findPropertyRecordIndex(StringPool::getStrIDImpl("no.such.property", false)), -1);
}

TEST(PhysicalMemory, MegabytesOrMinusOneWhenUnknown) {
  struct Case {
    long bytes;
    int megabytes;
  };
  const Case cases[] = {{0, -1}, {-1, -1}, {1048575, 0}, {1048576, 1}, {17179869184L, 16384}};
  for (const Case& c : cases) EXPECT_EQ(physicalMemoryMb(c.bytes), c.megabytes) << c.bytes;
}

TEST_F(StartupTest, OwnMethodAndLogLines) {
  EXPECT_EQ(ownLineNumberMethod, 1);
  MethodRecord* own = db()->methodTable->getRecord(1, false);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(textOf(own->className), "own");
  EXPECT_EQ(textOf(own->methodName), "<<own>>");
  EXPECT_EQ(textOf(own->parameters), "()");
  EXPECT_EQ(textOf(own->returnType), "void");
  EXPECT_EQ(textOf(own->sourceName), "");
  EXPECT_EQ(own->flags, 0);
  EXPECT_EQ(own->stamp, 1);

  size_t at = log_.find("session_id: ");
  ASSERT_NE(at, std::string::npos) << log_;
  long id = 0, time = 0, pid = 0;
  char end = 0;
  ASSERT_EQ(std::sscanf(log_.c_str() + at, "session_id: %ld (%ld,%ld%c", &id, &time, &pid, &end), 4) << log_;
  EXPECT_EQ(end, ')');
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(id, time ^ (pid << 32));
  EXPECT_EQ(db()->sessionId, id);
  EXPECT_NE(log_.find("line_method: 1\n"), std::string::npos) << log_;
  EXPECT_LT(log_.find("session_id: "), log_.find("line_method: 1"));
}

TEST_F(StartupTest, EmptyDatabaseState) {
  EXPECT_EQ(db()->currentStamp, 1);
  EXPECT_EQ(db()->nextEventTableId, 32);
  EXPECT_EQ(db()->telemetryCapacity, 3600);
  for (EventTable* table : db()->eventTables) EXPECT_EQ(table, nullptr);
  EXPECT_EQ(ourMethodTable, db()->methodTable);
  EXPECT_EQ(ourFrameTable, db()->frameTable);
  EXPECT_EQ(str(db()->sessionName), str(ourOptions.sessionName));
  EXPECT_EQ(db()->methodTable->store.chunkCount, 40961);
  EXPECT_EQ(db()->methodTable->store.capacity, 10486016);
  const char* names[] = {"string",   "thread",      "method",      "thread_frame",    "monitor",
                         "cpu_profiling", "instance_count", "frame", "table_generation", "snapshot",
                         "alloc_info", "generation", "properties", "tele",            "exception",
                         "event",    "code_point",  "call_count",  "alloc_point",     "alloc_object_count"};
  for (int id = 0; id < TABLE_COUNT; id++) {
    SCOPED_TRACE(names[id]);
    EXPECT_EQ(db()->tables[id]->getRecordModificationStamp(1 << 20), 0);
  }
}

class IdeProjectTest : public DBTest {
 protected:
  void createDatabase() override {
    ourOptions.internalOptions.push(XStringImpl<char>("_ide_project_name=Shop Front"));
    DB::createAndInitializeDB(3600);
    ourOptions.internalOptions.pop();
  }
};

TEST_F(IdeProjectTest, ProjectNameIsTheLastProperty) {
  PropertyRecord* record = db()->propertiesTable->getRecord(10, false);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(textOf(record->name), "kpx.ide_project_name");
  EXPECT_EQ(textOf(record->value), "Shop Front");
  EXPECT_EQ(record->value, 21);
}

}  // namespace
}  // namespace kpxtest
