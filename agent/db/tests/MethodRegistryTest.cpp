// The method registry: index streams, the key of five texts, flags, and
// the method table's growth while other threads read flags without a lock.
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <tuple>

#include "DBTestSupport.h"
#include "db/MethodKeyIndex.h"

namespace kpxtest {
namespace {

XStringImpl<char> xs(const char* text) { return XStringImpl<char>(text); }

int method(const char* className, const char* name, const char* source = "A.java", bool isNative = false) {
  return XMethod::getByName(xs(className), xs(name), xs("()"), xs("void"), xs(source), isNative);
}

class MethodRegistryTest : public DBTest {
 protected:
  void createDatabase() override { ourDB = new DB(10); ourMethodTable = ourDB->methodTable; }
};

TEST_F(MethodRegistryTest, SameTextsSameIndex) {
  EXPECT_EQ(method("a.A", "run"), 1);
  // Ids in the order name, parameters, class, return type, source.
  EXPECT_EQ(textOf(1), "run");
  EXPECT_EQ(textOf(2), "()");
  EXPECT_EQ(textOf(3), "a.A");
  EXPECT_EQ(textOf(4), "void");
  EXPECT_EQ(textOf(5), "A.java");
  db()->currentStamp = 4;
  EXPECT_EQ(method("a.A", "run", "A.java", true), 1);
  MethodRecord* record = db()->methodTable->getRecord(1, false);
  EXPECT_EQ(record->stamp, 1);
  EXPECT_EQ(record->flags, 0);
  EXPECT_EQ(method("a.A", "run", "B.java"), 2);
  EXPECT_EQ(db()->methodTable->getRecord(2, false)->stamp, 4);
}

TEST_F(MethodRegistryTest, IndexStreams) {
  EXPECT_EQ(method("a.A", "<<init>>"), 4096);
  EXPECT_EQ(method("a.B", "<<init>>"), 4097);
  for (int i = 1; i <= 4095; i++) ASSERT_EQ(method("a.A", ("m" + std::to_string(i)).c_str()), i);
  // The ordinary stream takes block 2, the next "<<init>>" block 3 once its own is full.
  EXPECT_EQ(method("a.A", "next"), 8192);
  for (int i = 2; i < 4096; i++) ASSERT_EQ(method(("c" + std::to_string(i)).c_str(), "<<init>>"), 4096 + i);
  EXPECT_EQ(method("z.Z", "<<init>>"), 12288);
  EXPECT_EQ(method("a.A", "after"), 8193);
}

TEST_F(MethodRegistryTest, Flags) {
  struct Case {
    const char* className;
    const char* name;
    bool isNative;
    int flags;
  };
  const Case cases[] = {
      {"a.A", "plain", false, 0},
      {"a.A", "onExit", false, 0x40},
      {"a.A", "onEnter", false, 0x40},
      {"a.A", "onEnterImpl", false, 0x40},
      {"a.A", "onReturn", false, 0x40},
      {"a.A", "onReturnImpl", false, 0x40},
      {"a.A", "onUncaughtException", false, 0x40},
      {"a.A", "onExitX", false, 0},
      {"a.A", "dispatch", false, 0x1000},
      {"a.A", "invoke", false, 0x1000},
      {"a.A", "read0", true, 0x800},
      {"com.tessaro.runtime.Callback", "kpxMethodEntry0", true, 0x801},
      {"com.tessaro.runtime.Callback", "invoke", false, 0x1001},
      {"a.A", "$$KPX$$read0", false, 0x1},
      {"a.A", "$$KPX$$", false, 0x1},
      {"a.A", "$$KPX", false, 0},
      {"a.A", "x$$KPX$$", false, 0},
  };
  for (const Case& c : cases) {
    int index = method(c.className, c.name, "A.java", c.isNative);
    EXPECT_EQ(db()->methodTable->getRecord(index, false)->flags, c.flags) << c.className << " " << c.name;
    EXPECT_EQ(readMethodFlagsNoLock(index), c.flags) << c.name;
  }
  EXPECT_EQ(readMethodFlagsNoLock(4000), 0);
  EXPECT_EQ(readMethodFlagsNoLock(-1), 0);
  EXPECT_EQ(readMethodFlagsNoLock(0x7fffffff), 0);
}

TEST_F(MethodRegistryTest, NoDatabase) {
  // Texts already pooled, so that the registry itself meets the missing database.
  method("a.A", "known");
  StringPool::getStrIDImpl("other", false);
  DB* saved = ourDB;
  ourDB = nullptr;
  std::string report = failureReport([] { method("a.A", "other"); });
  ourDB = saved;
  EXPECT_NE(report.find("error at XMethod:126: db is NULL"), std::string::npos) << report;
  EXPECT_EQ(method("a.A", "other"), 2);
}

// Tracing natives and samplers read flags through ourMethodTable without the
// lock while class loading registers methods; growing the table past its
// initial array must not free memory those readers may still use.
TEST_F(MethodRegistryTest, LockFreeReadersSurviveTableGrowth) {
  int plain = method("a.A", "plain");
  int probe = method("a.A", "onExit");
  int never = method("a.A", "dispatch");
  MethodTable* table = db()->methodTable;
  const int initialCapacity = table->store.capacity;
  ASSERT_EQ(initialCapacity, 10486016);

  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::atomic<int> published{0};
  std::thread reader([&] {
    long n = 0;
    while (!done.load(std::memory_order_acquire) || n < 1000) {
      EXPECT_EQ(readMethodFlagsNoLock(plain), 0);
      EXPECT_EQ(readMethodFlagsNoLock(probe), 0x40);
      EXPECT_EQ(readMethodFlagsNoLock(never), 0x1000);
      int far = published.load(std::memory_order_acquire);
      if (far != 0) {
        EXPECT_EQ(readMethodFlagsNoLock(far), 0x800);
      }
      n++;
    }
    reads = n;
  });
  // Each step addresses a chunk beyond the current array, so the array is
  // replaced while the reader runs.
  for (int step = 0; step < 4; step++) {
    LockHolder lock(&ourLock, "MethodRegistryTest:1");
    int index = table->store.capacity + 300;
    MethodRecord* record = table->getRecord(index, true);
    record->flags = 0x800;
    record->stamp = 1;
    published.store(index, std::memory_order_release);
    std::this_thread::yield();
  }
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_GE(reads.load(), 1000);
  EXPECT_GT(table->store.capacity, 8 * initialCapacity);
  EXPECT_EQ(table->getRecord(published.load(), false)->flags, 0x800);
  EXPECT_EQ(table->getRecord(probe, false)->flags, 0x40);
  // Memory: the retired arrays together stay below the live one.
  EXPECT_LT(table->store.retiredBytes(), 8L * table->store.chunkCount);
}

// The key map places keys by the sum of their ids, so keys of one sum share a
// home slot. Permutations of five ids all share one sum; together with keys
// of neighbouring sums they must keep their own indices through growth,
// replacement and clearing, as a plain ordered map does.
TEST(MethodKeyIndexTest, KeysSharingOneSumStayApart) {
  MethodKeyIndex map(4);
  std::map<std::tuple<int, int, int, int, int>, int> reference;
  int ids[5] = {3, 7, 11, 19, 23};
  int next = 1;
  auto add = [&](const MethodKey& key) {
    auto tuple = std::make_tuple(key.k0, key.k1, key.k2, key.k3, key.k4);
    if (reference.count(tuple) != 0) return;
    map.put(key, next);
    reference[tuple] = next++;
  };
  std::sort(ids, ids + 5);
  do {
    add(MethodKey(ids[0], ids[1], ids[2], ids[3], ids[4]));
    // Neighbouring sums, and sums that wrap around 32 bits.
    add(MethodKey(ids[0] + 1, ids[1], ids[2], ids[3], ids[4]));
    add(MethodKey(ids[0], ids[1] - 1, ids[2], ids[3] + 2, ids[4]));
    add(MethodKey(ids[0], ids[1], -ids[2], 0x7fffffff, ids[4]));
  } while (std::next_permutation(ids, ids + 5));
  ASSERT_EQ(map.count(), static_cast<int>(reference.size()));
  EXPECT_GE(map.capacity(), 2 * map.count());
  for (const auto& [k, value] : reference) {
    MethodKey key(std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k), std::get<4>(k));
    ASSERT_EQ(map.get(key), value);
  }
  // Absent keys of a crowded sum, and the all-zero key of a free slot.
  EXPECT_EQ(map.get(MethodKey(23, 19, 11, 7, 2)), 0);
  EXPECT_EQ(map.get(MethodKey(3, 7, 11, 19, 24)), 0);
  EXPECT_EQ(map.get(MethodKey()), 0);

  map.put(MethodKey(23, 19, 11, 7, 3), 5000);
  EXPECT_EQ(map.get(MethodKey(23, 19, 11, 7, 3)), 5000);
  EXPECT_EQ(map.count(), static_cast<int>(reference.size()));

  map.clear();
  EXPECT_EQ(map.count(), 0);
  EXPECT_EQ(map.capacity(), 4);
  EXPECT_EQ(map.get(MethodKey(3, 7, 11, 19, 23)), 0);
  map.put(MethodKey(3, 7, 11, 19, 23), 9);
  EXPECT_EQ(map.get(MethodKey(3, 7, 11, 19, 23)), 9);
}

}  // namespace
}  // namespace kpxtest
