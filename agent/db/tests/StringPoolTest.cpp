// The string pool: ids in first-use order, byte-exact texts, pinning, and
// the collection of strings that no table refers to.
#include <deque>
#include <functional>

#include "DBTestSupport.h"
#include "db/FastModulo.h"

namespace kpxtest {
namespace {

// A database without start-up contents, so that the first text gets id 1.
class StringPoolTest : public DBTest {
 protected:
  void createDatabase() override { ourDB = new DB(10); }

  // Pools texts "<prefix><i>" for i in [from, to); returns the ids.
  std::vector<int> poolTexts(const std::string& prefix, int from, int to) {
    std::vector<int> ids;
    for (int i = from; i < to; i++) ids.push_back(StringPool::getStrIDImpl((prefix + std::to_string(i)).c_str(), false));
    return ids;
  }

  std::string collect() {
    return logAppendedBy([] {
      LockHolder lock(&ourLock, "StringPoolTest:1");
      StringPool::collectGarbageStrings(lock);
    });
  }
};

TEST_F(StringPoolTest, IdsInFirstUseOrder) {
  EXPECT_EQ(StringPool::getStrIDImpl(nullptr, false), 0);
  EXPECT_EQ(ourString2ID->count, 0);
  EXPECT_EQ(StringPool::getStrIDImpl("first", false), 1);
  EXPECT_EQ(StringPool::getStrIDImpl("second", false), 2);
  db()->currentStamp = 5;
  EXPECT_EQ(StringPool::getStrIDImpl("first", false), 1);
  EXPECT_EQ(db()->stringTable->getRecordModificationStamp(1), 1);
  EXPECT_EQ(StringPool::getStrIDImpl("third", false), 3);
  EXPECT_EQ(db()->stringTable->getRecordModificationStamp(3), 5);
  EXPECT_EQ(ourString2ID->count, 3);
}

TEST_F(StringPoolTest, TextsArePooledByteForByte) {
  const std::string texts[] = {
      "",
      "\xC0\x80",                  // modified UTF-8 NUL
      "a\xC0\x80",
      "\xED\xA0\xBD\xED\xB8\x80",  // a surrogate pair as Java encodes it
      "caf\xC3\xA9",
      "\xFF\xFE",
      std::string(100000, 'x'),
      std::string(100000, 'x') + "y",
  };
  std::vector<int> ids;
  for (const std::string& text : texts) ids.push_back(StringPool::getStrIDImpl(text.c_str(), false));
  for (size_t i = 0; i < ids.size(); i++) {
    EXPECT_EQ(ids[i], static_cast<int>(i) + 1);
    EXPECT_EQ(textOf(ids[i]), texts[i]) << i;
    EXPECT_EQ(StringPool::getStrIDImpl(texts[i].c_str(), false), ids[i]);
  }
}

TEST_F(StringPoolTest, FirstPinLogsOnce) {
  std::string log = logAppendedBy([] { EXPECT_EQ(StringPool::getStrIDImpl("java.lang.Object", true), 1); });
  EXPECT_NE(log.find("SP: pin java.lang.Object\n"), std::string::npos) << log;
  log = logAppendedBy([] {
    EXPECT_EQ(StringPool::getStrIDImpl("java.lang.Object", true), 1);
    EXPECT_EQ(StringPool::getStrIDImpl("java.lang.Object", false), 1);
  });
  EXPECT_EQ(log.find("SP: pin"), std::string::npos) << log;
  StringPool::getStrIDImpl("later", false);
  log = logAppendedBy([] { EXPECT_EQ(StringPool::getStrIDImpl("later", true), 2); });
  EXPECT_NE(log.find("SP: pin later\n"), std::string::npos) << log;
  EXPECT_EQ(ourPinnedStrIDs->count, 2);
  EXPECT_AGENT_FAILURE(ensurePinned(0, "zero"), "assertion failed");
}

TEST_F(StringPoolTest, NewTextWithoutDatabase) {
  StringPool::getStrIDImpl("known", false);
  DB* saved = ourDB;
  ourDB = nullptr;
  std::string report = failureReport([] { StringPool::getStrIDImpl("unknown", false); });
  EXPECT_NE(report.find("error at StringPool:40: db is NULL"), std::string::npos) << report;
  EXPECT_EQ(StringPool::getStrIDImpl("known", false), 1);
  ourDB = saved;
  EXPECT_EQ(ourString2ID->count, 1);
}

// The lookup's start slot and step come from a division-free modulo; it
// must equal the hardware one for every 31-bit hash and table prime, or
// lookups would miss texts that insertion placed with the real one.
TEST(FastModuloTest, EqualsTheDivision) {
  const unsigned divisors[] = {1, 3, 5, 7, 10005, 10007, 20011, 1073741789, 2147483645, 2147483647};
  const unsigned values[] = {0, 1, 2, 3, 10006, 10007, 123456789, 1073741823, 2147483646, 2147483647};
  for (unsigned d : divisors) {
    FastModulo mod;
    mod.setDivisor(d);
    for (unsigned x : values) EXPECT_EQ(mod.of(x), x % d) << x << " mod " << d;
    unsigned x = 2463534242u;
    for (int i = 0; i < 10000; i++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      unsigned h = x & 0x7fffffff;
      ASSERT_EQ(mod.of(h), h % d) << h << " mod " << d;
    }
  }
}

TEST_F(StringPoolTest, CollectionRunsFromTenThousandAndTwoThousandMore) {
  std::vector<int> ids = poolTexts("t", 0, 9999);
  EXPECT_EQ(collect().find("SP: gc"), std::string::npos);
  // Keep 9,000 of them referenced by generation rows.
  for (int i = 0; i < 9000; i++) {
    GenerationRecord* row = db()->generationTable->getRecord(i + 1, true);
    row->description = ids[i];
    row->stamp = 1;
  }
  poolTexts("t", 9999, 10000);
  db()->currentStamp = 3;
  std::string log = collect();
  EXPECT_NE(log.find("SP: gc #0 1000 ms="), std::string::npos) << log;
  EXPECT_NE(log.find(" sz=9000 p=0 t=0\n"), std::string::npos) << log;
  EXPECT_EQ(ourString2ID->count, 9000);
  EXPECT_EQ(textOf(ids[8999]), "t8999");
  EXPECT_EQ(textOf(ids[9000]), "<null>");
  EXPECT_EQ(db()->stringTable->getRecordModificationStamp(ids[9000]), -3);

  // Collected ids are reused, the most recently released first; a collected
  // text comes back under a new id.
  int reused = StringPool::getStrIDImpl("t9000", false);
  EXPECT_EQ(reused, 10000);
  EXPECT_EQ(db()->stringTable->getRecordModificationStamp(reused), 3);

  poolTexts("u", 0, 1998);  // 10,999 pooled: 1,999 more than after the collection
  EXPECT_EQ(collect().find("SP: gc"), std::string::npos);
  poolTexts("u", 1998, 1999);
  log = collect();
  EXPECT_NE(log.find("SP: gc #1 2000 ms="), std::string::npos) << log;
  EXPECT_EQ(ourString2ID->count, 9000);
}

// The pool places new texts and grows its map itself (reusing the hash of
// the lookup); the map must end up slot for slot as XMap::put and remove
// would leave it, across growth and the removed slots of a collection.
TEST_F(StringPoolTest, MapMatchesXMapSlotForSlot) {
  XMap<const char*, int> reference(10000);
  // A deque: the reference map keeps pointers to the texts.
  std::deque<std::string> texts;
  auto pool = [&](const std::string& prefix, int from, int to) {
    for (int i = from; i < to; i++) texts.push_back(prefix + std::to_string(i));
    for (size_t i = texts.size() - (to - from); i < texts.size(); i++) {
      reference.put(texts[i].c_str(), StringPool::getStrIDImpl(texts[i].c_str(), false));
    }
  };
  pool("com.example.Type", 0, 15000);
  // Collection removes every text but these.
  for (int i = 0; i < 15000; i += 3) {
    GenerationRecord* row = db()->generationTable->getRecord(i + 1, true);
    row->description = i + 1;
    row->stamp = 1;
  }
  collect();
  for (int i = 0; i < 15000; i++) {
    if (i % 3 != 0) reference.remove(texts[i].c_str());
  }
  ASSERT_EQ(ourString2ID->count, 5000);
  pool("x", 0, 90000);
  // Every length from 0 to 40, with bytes that are negative as signed chars.
  for (int length = 0; length <= 40; length++) {
    for (int variant = 0; variant < 3; variant++) {
      std::string text;
      for (int i = 0; i < length; i++) text.push_back(static_cast<char>(0x41 + (i * 37 + variant * 101) % 0xbe));
      texts.push_back(text);
      reference.put(texts.back().c_str(), StringPool::getStrIDImpl(texts.back().c_str(), false));
    }
  }

  const XMap<const char*, int>& map = *ourString2ID;
  ASSERT_EQ(map.capacity, reference.capacity);
  EXPECT_EQ(map.count, reference.count);
  EXPECT_EQ(map.free, reference.free);
  EXPECT_EQ(map.maxFill, reference.maxFill);
  for (int i = 0; i < map.capacity; i++) {
    ASSERT_EQ(map.states[i], reference.states[i]) << i;
    if (map.states[i] != xhash::FULL) continue;
    ASSERT_STREQ(map.keys[i], reference.keys[i]) << i;
    ASSERT_EQ(map.values[i], reference.values[i]) << i;
  }
}

// Several texts at once (the method registry's five) must give the ids
// that getStrIDImpl of each in order gives: new texts numbered in order, a
// text repeated within the batch found again, null as 0, batches longer
// than one group, and the map growing in the middle of a batch.
TEST_F(StringPoolTest, SeveralTextsAtOnceAsOneByOne) {
  StringPool::getStrIDImpl("known", false);
  const char* texts[] = {"a", nullptr, "known", "b", "a", "", "c", "d", "e", "b", "f", nullptr, "g"};
  const int expected[] = {2, 0, 1, 3, 2, 4, 5, 6, 7, 3, 8, 0, 9};
  int ids[13];
  StringPool::getStrIDs(texts, 13, ids);
  for (int n = 0; n < 13; n++) EXPECT_EQ(ids[n], expected[n]) << n;
  EXPECT_EQ(textOf(4), "");
  EXPECT_EQ(ourString2ID->count, 9);

  // Three texts short of the fill limit: the map grows at the batch's fourth.
  poolTexts("t", 0, ourString2ID->maxFill - 3 - ourString2ID->count);
  const int first = ourString2ID->count + 1;
  const int capacity = ourString2ID->capacity;
  std::vector<std::string> batch;
  for (int n = 0; n < 8; n++) batch.push_back("grow" + std::to_string(n));
  const char* pointers[8];
  for (int n = 0; n < 8; n++) pointers[n] = batch[n].c_str();
  int grown[8];
  StringPool::getStrIDs(pointers, 8, grown);
  EXPECT_GT(ourString2ID->capacity, capacity);
  for (int n = 0; n < 8; n++) {
    EXPECT_EQ(grown[n], first + n);
    EXPECT_EQ(StringPool::getStrIDImpl(pointers[n], false), first + n);
  }
  for (int n = 0; n < 13; n++) EXPECT_EQ(texts[n] == nullptr ? 0 : StringPool::getStrIDImpl(texts[n], false), expected[n]);
}

TEST_F(StringPoolTest, CollectionKeepsWhatTheTablesUse) {
  struct Case {
    const char* text;
    std::function<void(DB*, int)> refer;
  };
  const std::vector<Case> cases = {
      {"thread name", [](DB* d, int id) { d->threadTable->getRecord(1, true)->name = id; }},
      {"thread group", [](DB* d, int id) { d->threadTable->getRecord(1, true)->groupName = id; }},
      {"method name", [](DB* d, int id) { d->methodTable->getRecord(1, true)->methodName = id; }},
      {"parameters", [](DB* d, int id) { d->methodTable->getRecord(1, true)->parameters = id; }},
      {"class name", [](DB* d, int id) { d->methodTable->getRecord(1, true)->className = id; }},
      {"return type", [](DB* d, int id) { d->methodTable->getRecord(1, true)->returnType = id; }},
      {"source name", [](DB* d, int id) { d->methodTable->getRecord(1, true)->sourceName = id; }},
      {"monitor class", [](DB* d, int id) { d->monitorTable->getRecord(1, true)->className = id; }},
      {"counted class", [](DB* d, int id) { d->instanceCountTable->getRecord(1, true)->className = id; }},
      {"snapshot path", [](DB* d, int id) { d->snapshotTable->getRecord(1, true)->path = id; }},
      {"generation", [](DB* d, int id) { d->generationTable->getRecord(1, true)->description = id; }},
      {"property name", [](DB* d, int id) { d->propertiesTable->getRecord(1, true)->name = id; }},
      {"numeric value", [](DB* d, int id) { d->propertiesTable->getRecord(1, true)->value = id; }},
      {"exception class", [](DB* d, int id) { d->exceptionTable->getRecord(1, true)->className = id; }},
      {"allocated class", [](DB* d, int id) { d->allocPointTable->getRecord(1, true)->className = id; }},
      {"telemetry pair", [](DB* d, int id) {
         TelemetryRecord& sample = d->teleTable->store.append();
         sample.reset();
         sample.stamp = 1;
         sample.values.push(id);
       }},
      {"pinned", [](DB*, int id) { ensurePinned(id, "pinned"); }},
      {"tele.kept.by.prefix", [](DB*, int) {}},
      {"unstamped", [](DB* d, int id) { d->stringTable->getRecord(id, false)->stamp = -1; }},
  };
  std::vector<int> ids;
  for (const Case& c : cases) {
    int id = StringPool::getStrIDImpl(c.text, false);
    c.refer(db(), id);
    ids.push_back(id);
  }
  db()->threadTable->getRecord(1, true)->stamp = 1;
  db()->methodTable->getRecord(1, true)->stamp = 1;
  for (DBTableBase* table : {static_cast<DBTableBase*>(db()->monitorTable), static_cast<DBTableBase*>(db()->instanceCountTable),
                             static_cast<DBTableBase*>(db()->snapshotTable), static_cast<DBTableBase*>(db()->generationTable),
                             static_cast<DBTableBase*>(db()->propertiesTable), static_cast<DBTableBase*>(db()->exceptionTable),
                             static_cast<DBTableBase*>(db()->allocPointTable)}) {
    table->setRecordModificationStamp(1, 1);
  }
  // A fixed telemetry value is a number, not a string id.
  int fixedValue = StringPool::getStrIDImpl("fixed telemetry value", false);
  db()->teleTable->store.get(0).values[11] = fixedValue;
  std::vector<int> filler = poolTexts("f", 0, 10000 - static_cast<int>(cases.size()) - 1);

  std::string log = collect();
  EXPECT_NE(log.find(" sz=" + std::to_string(cases.size()) + " p=1 t=1\n"), std::string::npos) << log;
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(textOf(ids[i]), cases[i].text) << cases[i].text;
  EXPECT_EQ(textOf(fixedValue), "<null>");
  EXPECT_EQ(textOf(filler[0]), "<null>");
}

TEST_F(StringPoolTest, CollectionWithoutDatabase) {
  poolTexts("t", 0, 10000);
  DB* saved = ourDB;
  ourDB = nullptr;
  std::string report = failureReport([] {
    LockHolder lock(&ourLock, "StringPoolTest:2");
    StringPool::collectGarbageStrings(lock);
  });
  ourDB = saved;
  EXPECT_NE(report.find("error at StringPool:82: db is NULL"), std::string::npos) << report;
}

}  // namespace
}  // namespace kpxtest
