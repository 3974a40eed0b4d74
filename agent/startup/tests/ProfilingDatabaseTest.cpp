// The database an attach makes after a failed one: every id that a
// subsystem keeps (a table, row, string, method, frame, code point,
// allocation point, generation, thread record) names the same thing in
// the new database as it did in the old one, as it would after a first load.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cpu/CodePoints.h"
#include "cpu/CountingSupport.h"
#include "cpu/Monitors.h"
#include "cpu/ThreadInfo.h"
#include "db/DB.h"
#include "db/EventTable.h"
#include "db/PlayerEventAdding.h"
#include "db/StringPool.h"
#include "db/XMethod.h"
#include "foundation/LockHolder.h"
#include "memory/AllocationHooks.h"
#include "memory/Generations.h"
#include "probes/ClassLoadingProbe.h"
#include "probes/Probes.h"
#include "startup/ProfilingDatabase.h"

namespace kpxtest {
namespace {

typedef XStringImpl<char> XS;

std::string textOf(int id) {
  StringRecord* record = ourDB->stringTable->store.getPtr(id, false);
  return record == nullptr || record->text == nullptr ? "<absent>" : record->text;
}

std::string methodNameOf(int method) {
  MethodRecord* record = ourDB->methodTable->store.getPtr(method, false);
  return record == nullptr || record->stamp == 0 ? "<absent>" : textOf(record->methodName);
}

std::string tableNameOf(int id) {
  EventTable* table = id >= DB::FIRST_EVENT_TABLE_ID && id < DB::EVENT_TABLE_SLOTS ? findEventTable(ourDB, id) : nullptr;
  return table == nullptr ? "<absent>" : std::string(table->name.text, table->name.length);
}

int methodNamed(const char* name) {
  return XMethod::getByName(XS("app.Shop"), XS(name), XS("()"), XS("void"), XS(), false);
}

class ProfilingDatabaseTest : public testing::Test {
 protected:
  void TearDown() override {
    LockHolder lock(&ourLock, "ProfilingDatabaseTest");
    forgetProfilingDatabase(lock, nullptr);
    for (ThreadInfo* pseudo : myPseudoThreads) delete pseudo;
    for (DB* db : myDatabases) delete db;
    ourDB = nullptr;
    ourMethodTable = nullptr;
    ourFrameTable = nullptr;
    for (int i = 0; i < Probes::ourTopProbes.length; i++) delete Probes::ourTopProbes.items[i];
    Probes::ourTopProbes.clear();
    Probes::ourNewestTopProbe = nullptr;
  }

  // A database as the load sequence makes it; the test deletes it and its
  // pseudo threads, which the agent leaves allocated.
  void createDatabase() {
    createProfilingDatabase(3600);
    myDatabases.push_back(ourDB);
    for (ThreadInfo* pseudo : {ourOldestFinishedThreads, ourVMStartThread, ourUnknownAllocatorThread, ourThreadUnknown}) {
      myPseudoThreads.push_back(pseudo);
    }
  }

  std::vector<DB*> myDatabases;
  std::vector<ThreadInfo*> myPseudoThreads;
};

TEST_F(ProfilingDatabaseTest, EveryKeptIdNamesItsThingInTheDatabaseThatReplacesTheFirst) {
  struct Case {
    const char* name;
    // Run in the first database only, so that its ids differ from a new one's.
    std::function<void(const LockHolder&)> before;
    // The id as the subsystem hands it out.
    std::function<int(const LockHolder&)> use;
    // What the id names in the current database.
    std::function<std::string(int)> names;
    std::string expected;
  };
  const char* const CLASS_LOADING = "com.tessaro.probes.builtin.ClassLoading";
  std::vector<Case> cases = {
      {"string id", [](const LockHolder&) { StringPool::getStrIDImpl("earlier", false); },
       [](const LockHolder&) { return StringPool::getStrIDImpl("kept", false); }, textOf, "kept"},
      {"method index", [](const LockHolder&) { methodNamed("earlier"); },
       [](const LockHolder&) { return methodNamed("order"); }, methodNameOf, "order"},
      {"class-loading table",
       [](const LockHolder&) { ourDB->createEventTableByDescription(XS("Earlier\n1\nuptime_ns\n1\n")); },
       [&](const LockHolder&) {
         ClassLoadingProbe::createTopProbeByName(XS(CLASS_LOADING));
         return ClassLoadingProbe::ourTableIndex;
       },
       tableNameOf, "Class Loading"},
      {"the class-loading probe's tables",
       [](const LockHolder&) {},
       [&](const LockHolder&) {
         ClassLoadingProbe::createTopProbeByName(XS(CLASS_LOADING));
         const XVector<int, 10>& tables = Probes::findOrCreateTopProbe(XS(CLASS_LOADING))->eventTableIndexes;
         return tables.length == 1 ? tables.items[0] : -tables.length;
       },
       tableNameOf, "Class Loading"},
      {"message table",
       [](const LockHolder&) { ourDB->createEventTableByDescription(XS("Earlier\n1\nuptime_ns\n1\n")); },
       [](const LockHolder& lock) {
         PlayerEventAdding::addMessage(nullptr, XS("category"), XS("text"), XS());
         // Played, so that the queued texts go to the database.
         ourThreadUnknown->playEvents(lock);
         return ourMessagesTableIndex;
       },
       tableNameOf, "Message"},
      {"monitor event table",
       [](const LockHolder&) { ourDB->createEventTableByDescription(XS("Earlier\n1\nuptime_ns\n1\n")); },
       [](const LockHolder&) { return Monitors::ourThreadBlockTable.getTableIndex(); }, tableNameOf,
       "Thread block"},
      {"pseudo frame", [](const LockHolder&) { methodNamed("earlier"); },
       [](const LockHolder& lock) { return ensureVMStartFrame(lock); },
       [](int frame) {
         FrameRecord* record = ourFrameTable->store.getPtr(frame, false);
         return record == nullptr ? std::string("<absent>") : methodNameOf(CodePointStorage::getMethod(record->codePoint));
       },
       "<Objects allocated during JVM startup>"},
      {"code point", [](const LockHolder&) { CodePointStorage::getCodePointUnpacked(methodNamed("earlier"), 7); },
       [](const LockHolder&) { return CodePointStorage::getCodePointUnpacked(methodNamed("order"), 9); },
       [](int codePoint) {
         return methodNameOf(CodePointStorage::getMethod(codePoint)) + ":" +
                std::to_string(CodePointStorage::getLine(codePoint));
       },
       "order:9"},
      {"allocation point",
       [](const LockHolder&) { AllocObjectCounting::getAllocPointIndex(1, StringPool::getStrIDImpl("Earlier", false)); },
       [](const LockHolder&) {
         return AllocObjectCounting::getAllocPointIndex(methodNamed("order"), StringPool::getStrIDImpl("Item", false));
       },
       [](int index) {
         AllocPointRecord* record = ourDB->allocPointTable->store.getPtr(index, false);
         return record == nullptr || record->stamp == 0
                    ? std::string("<absent>")
                    : methodNameOf(CodePointStorage::getMethod(record->codePoint)) + " " + textOf(record->className);
       },
       "order Item"},
      {"generation", [](const LockHolder& lock) { Generations::addGeneration(lock, nullptr, XS("earlier")); },
       [](const LockHolder& lock) {
         Generations::addGeneration(lock, nullptr, XS("attached"));
         return Generations::getCurrentGenerationID();
       },
       [](int id) {
         GenerationRecord* record = ourDB->generationTable->store.getPtr(id, false);
         return record == nullptr || record->stamp == 0 ? std::string("<absent>") : textOf(record->description);
       },
       "attached"},
  };
  createDatabase();
  {
    LockHolder lock(&ourLock, "ProfilingDatabaseTest");
    for (Case& c : cases) {
      c.before(lock);
      EXPECT_EQ(c.names(c.use(lock)), c.expected) << c.name << ", first database";
    }
  }
  createDatabase();
  LockHolder lock(&ourLock, "ProfilingDatabaseTest");
  for (Case& c : cases) EXPECT_EQ(c.names(c.use(lock)), c.expected) << c.name << ", replacing database";
}

// Every thread the agent knows afterwards has its row in the new database;
// the old database's pseudo threads are gone from its lists.
TEST_F(ProfilingDatabaseTest, TheThreadsKnownAfterAReplacementAreTheNewDatabasesOwn) {
  createDatabase();
  {
    LockHolder lock(&ourLock, "ProfilingDatabaseTest");
    // An earlier thread record, so that the first database's rows differ.
    ThreadInfo* earlier = new ThreadInfo(XS("pool-1-thread-1"), XS("main"), 1, 1, nullptr, false);
    earlier->onThreadStart(lock);
    myPseudoThreads.push_back(earlier);
  }
  createDatabase();
  LockHolder lock(&ourLock, "ProfilingDatabaseTest");
  int known = 0;
  for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
    if (ourAllThreadInfos.states[i] != xhash::FULL) continue;
    ThreadInfo* info = ourAllThreadInfos.values[i];
    known++;
    ThreadRecord* row = ourDB->threadTable->store.getPtr(info->threadRecordIndex, false);
    ASSERT_NE(row, nullptr) << info->name.text;
    EXPECT_EQ(row->trn, info->trn) << info->name.text;
    EXPECT_EQ(textOf(row->name), std::string(info->name.text)) << info->name.text;
  }
  // "VM Start", "<Thread could not be retrieved>" and "<unknown>".
  EXPECT_EQ(known, 3);
}

}  // namespace
}  // namespace kpxtest
