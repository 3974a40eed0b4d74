// The hash map: capacities and growth, the probe walk around removed slots,
// and a reference check of put / replace / remove / re-insert for every key
// kind, with keys spread out and with keys that all share one hash.
#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "foundation/XMap.h"

namespace {

struct Opaque {
  int unused;
};

// Builds the i-th key of a kind, spread out or all with one hash.
template <class K>
struct Keys;

template <>
struct Keys<int> {
  // Pairs k and k | 0x80000000 share the masked hash.
  static int spread(int i) { return i * 7919 + 1; }
  static int colliding(int i) { return (i & 1) ? ((i >> 1) + 1) | INT_MIN : (i >> 1) + 1; }
};

template <>
struct Keys<long> {
  static long spread(int i) { return static_cast<long>(i) * 1000003L - 5000000000L; }
  // (x << 32) | x hashes to 0.
  static long colliding(int i) { return (static_cast<long>(i + 1) << 32) | (i + 1); }
};

template <>
struct Keys<Opaque*> {
  static Opaque* spread(int i) { return reinterpret_cast<Opaque*>(0x7f0000001000L + 16L * i); }
  static Opaque* colliding(int i) { return reinterpret_cast<Opaque*>((static_cast<long>(i + 1) << 32) | (i + 1)); }
};

template <>
struct Keys<const char*> {
  static const char* keep(std::string text) {
    static std::deque<std::string> texts;
    texts.push_back(std::move(text));
    return texts.back().c_str();
  }
  static const char* spread(int i) { return keep("key" + std::to_string(i)); }
  // Every text made of "Aa" and "BB" pairs of one length has one hash.
  static const char* colliding(int i) {
    std::string text;
    for (int bit = 0; bit < 12; bit++) text += ((i >> bit) & 1) ? "BB" : "Aa";
    return keep(text);
  }
};

template <>
struct Keys<MethodAndLocation> {
  static MethodAndLocation spread(int i) { return MethodAndLocation(i / 3 + 1, (i % 3) * 17L); }
  static MethodAndLocation colliding(int i) { return MethodAndLocation(i + 1, -(i + 1)); }
};

template <>
struct Keys<MethodKey> {
  static MethodKey spread(int i) { return MethodKey(i + 1, i * 3, 7, i % 5, 11); }
  static MethodKey colliding(int i) { return MethodKey(i + 1, -(i + 1), 0, 0, 0); }
};

template <>
struct Keys<ExceptionKey> {
  static ExceptionKey spread(int i) { return ExceptionKey(i + 1, i % 7, 3, i / 7); }
  static ExceptionKey colliding(int i) { return ExceptionKey(0, 0, i + 1, -29 * (i + 1)); }
};

template <>
struct Keys<MonitorKey> {
  static MonitorKey spread(int i) { return MonitorKey(i + 1, i % 4, i / 4, 1); }
  static MonitorKey colliding(int i) { return MonitorKey(0, i + 1, -29 * (i + 1), 0); }
};

template <class K>
class XMapKeyKind : public testing::Test {};

using KeyKinds = testing::Types<int, long, Opaque*, const char*, MethodAndLocation, MethodKey, ExceptionKey, MonitorKey>;
TYPED_TEST_SUITE(XMapKeyKind, KeyKinds);

bool isTablePrime(int capacity) {
  return PrimeFinder::binary_search(capacity) >= 0;
}

template <class K, class V>
void expectConsistent(const XMap<K, V>& map, const std::map<int, V>& reference, const std::vector<K>& keys) {
  ASSERT_EQ(map.count, static_cast<int>(reference.size()));
  ASSERT_GE(map.free, 1);
  ASSERT_LE(map.count, map.maxFill);
  ASSERT_LE(map.maxFill, map.capacity - 1);
  ASSERT_TRUE(isTablePrime(map.capacity)) << map.capacity;
  int full = 0, free = 0;
  for (int i = 0; i < map.capacity; i++) {
    if (map.states[i] == xhash::FULL) full++;
    if (map.states[i] == xhash::FREE) free++;
  }
  ASSERT_EQ(full, map.count);
  ASSERT_EQ(free, map.free);
  for (size_t id = 0; id < keys.size(); id++) {
    int slot = map.get_index(keys[id]);
    auto it = reference.find(static_cast<int>(id));
    if (it == reference.end()) {
      ASSERT_EQ(slot, -1) << id;
    } else {
      ASSERT_GE(slot, 0) << id;
      ASSERT_EQ(map.values[slot], it->second) << id;
    }
  }
}

// Random put, replace and remove of n keys against a reference, then
// everything removed and put back.
template <class K>
void exercise(K (*make)(int), int n, unsigned seed) {
  std::vector<K> keys;
  for (int id = 0; id < n; id++) keys.push_back(make(id));
  XMap<K, long> map(10);
  std::map<int, long> reference;
  std::mt19937 random(seed);
  for (int step = 0; step < 6 * n; step++) {
    int id = static_cast<int>(random() % n);
    if (random() % 3 == 0) {
      long expected = reference.count(id) ? reference[id] : 0;
      ASSERT_EQ(map.remove(keys[id]), expected) << id;
      reference.erase(id);
    } else {
      long value = static_cast<long>(random());
      map.put(keys[id], value);
      reference[id] = value;
    }
    expectConsistent(map, reference, keys);
  }
  for (int id = 0; id < n; id++) map.remove(keys[id]);
  reference.clear();
  expectConsistent(map, reference, keys);
  for (int id = 0; id < n; id++) {
    map.put(keys[id], id * 10L);
    reference[id] = id * 10L;
  }
  expectConsistent(map, reference, keys);
}

TYPED_TEST(XMapKeyKind, SpreadKeysAgainstAReference) { exercise<TypeParam>(&Keys<TypeParam>::spread, 300, 7); }

TYPED_TEST(XMapKeyKind, KeysSharingOneHashAgainstAReference) {
  exercise<TypeParam>(&Keys<TypeParam>::colliding, 120, 11);
}

TYPED_TEST(XMapKeyKind, GrowsPastSixtyPercentAndKeepsEveryKey) {
  XMap<TypeParam, int> map(10);
  std::vector<std::pair<int, int>> capacityAtCount;
  for (int i = 0; i < 200; i++) {
    map.put(Keys<TypeParam>::spread(i), i);
    if (capacityAtCount.empty() || capacityAtCount.back().second != map.capacity) {
      capacityAtCount.emplace_back(map.count, map.capacity);
    }
  }
  std::vector<std::pair<int, int>> expected = {{1, 11}, {7, 23}, {14, 47}, {29, 97}, {59, 197}, {119, 397}};
  EXPECT_EQ(capacityAtCount, expected);
  for (int i = 0; i < 200; i++) EXPECT_EQ(map.get(Keys<TypeParam>::spread(i), -1), i);
}

TEST(XMapKeys, HashValues) {
  EXPECT_EQ(xmap_hashCode(5), 5);
  EXPECT_EQ(xmap_hashCode(-1), -1);
  struct LongCase {
    long key;
    int hash;
  } longs[] = {{0, 0}, {1, 1}, {-1, 0}, {-2, 1}, {0x100000001L, 0}, {0x7fffffff00000000L, 0x7fffffff},
               {0x0000000180000000L, static_cast<int>(0x80000001U)}};
  for (const LongCase& c : longs) {
    EXPECT_EQ(xmap_hashCode(c.key), c.hash) << c.key;
    EXPECT_EQ(xmap_hashCode(reinterpret_cast<Opaque*>(c.key)), c.hash) << c.key;
  }
  struct TextCase {
    const char* text;
    int hash;
  } texts[] = {{"\xE9", -23}, {"", 0}, {nullptr, 0}, {"Aa", 2112}, {"BB", 2112}, {"hello", 99162322},
               {"\xE9\xE9", -23 * 31 - 23}};
  for (const TextCase& c : texts) EXPECT_EQ(xmap_hashCode(c.text), c.hash) << (c.text ? c.text : "null");
  EXPECT_EQ(xmap_hashCode(MethodAndLocation(3, 0x100000005L)), 8);
  EXPECT_EQ(xmap_hashCode(MethodAndLocation(-1, 0)), -1);
  EXPECT_EQ(xmap_hashCode(MethodKey(1, 2, 3, 4, 5)), 15);
  EXPECT_EQ(xmap_hashCode(MethodKey(INT_MAX, 1, 0, 0, 0)), INT_MIN);
  EXPECT_EQ(xmap_hashCode(ExceptionKey(1, 2, 3, 4)), ((1 * 29 + 2) * 29 + 3) * 29 + 4);
  EXPECT_EQ(xmap_hashCode(MonitorKey(1, 2, 3, 4)), ((1 * 29 + 4) * 29 + 2) * 29 + 3);
  // Wraps modulo 2^32.
  EXPECT_EQ(xmap_hashCode(ExceptionKey(INT_MAX, 0, 0, 0)), static_cast<int>(2147483647U * 24389U));
}

TEST(XMapKeys, EqualityComparesEveryField) {
  EXPECT_TRUE(xmap_equal(MethodAndLocation(1, 5), MethodAndLocation(1, 5)));
  // Same hash, different high half of the location.
  EXPECT_FALSE(xmap_equal(MethodAndLocation(1, 5), MethodAndLocation(1, 0x100000005L)));
  EXPECT_FALSE(xmap_equal(MethodAndLocation(1, 5), MethodAndLocation(2, 5)));
  MethodKey method(1, 2, 3, 4, 5);
  EXPECT_TRUE(xmap_equal(method, MethodKey(1, 2, 3, 4, 5)));
  for (int field = 0; field < 5; field++) {
    int k[5] = {1, 2, 3, 4, 5};
    k[field] = 9;
    EXPECT_FALSE(xmap_equal(method, MethodKey(k[0], k[1], k[2], k[3], k[4]))) << field;
  }
  for (int field = 0; field < 4; field++) {
    int k[4] = {1, 2, 3, 4};
    k[field] = 9;
    EXPECT_FALSE(xmap_equal(ExceptionKey(1, 2, 3, 4), ExceptionKey(k[0], k[1], k[2], k[3]))) << field;
    EXPECT_FALSE(xmap_equal(MonitorKey(1, 2, 3, 4), MonitorKey(k[0], k[1], k[2], k[3]))) << field;
  }
  EXPECT_TRUE(xmap_equal(ExceptionKey(1, 2, 3, 4), ExceptionKey(1, 2, 3, 4)));
  EXPECT_TRUE(xmap_equal(MonitorKey(1, 2, 3, 4), MonitorKey(1, 2, 3, 4)));
  char copy[] = "text";
  EXPECT_TRUE(xmap_equal("text", static_cast<const char*>(copy)));
  EXPECT_FALSE(xmap_equal("text", "texts"));
}

TEST(XMap, CapacityForTheRequestedSize) {
  struct Case {
    int requested;
    int capacity;
    int maxFill;
  } cases[] = {{-5, 3, 1}, {0, 3, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1},
               {10, 11, 6}, {256, 277, 166}, {1024, 1039, 623}, {1000000, 1070981, 642588}};
  for (const Case& c : cases) {
    XMap<int, int> map(c.requested);
    EXPECT_EQ(map.capacity, c.capacity) << c.requested;
    EXPECT_EQ(map.maxFill, c.maxFill) << c.requested;
    EXPECT_EQ(map.count, 0);
    EXPECT_EQ(map.free, c.capacity);
    EXPECT_EQ(map.requestedCapacity, c.requested);
  }
}

TEST(XMap, GrowthSequences) {
  struct Case {
    int requested;
    std::vector<int> capacities;
  } cases[] = {{10, {11, 23, 47, 97, 197, 397, 797}}, {3, {3, 7, 17, 37, 79, 163, 331}}};
  for (const Case& c : cases) {
    XMap<int, int> map(c.requested);
    std::vector<int> seen = {map.capacity};
    for (int key = 1; seen.size() < c.capacities.size(); key++) {
      int before = map.capacity;
      map.put(key, key);
      if (map.capacity != before) {
        // Growth comes exactly when the count passes the old fill limit.
        EXPECT_EQ(map.count, PrimeFinder::maxFillFor(before) + 1);
        EXPECT_EQ(map.free, map.capacity - map.count);
        EXPECT_EQ(map.maxFill, PrimeFinder::maxFillFor(map.capacity));
        seen.push_back(map.capacity);
      }
    }
    EXPECT_EQ(seen, c.capacities);
  }
  XMap<int, int> small(10);
  for (int key = 1; key <= 6; key++) small.put(key, key);
  EXPECT_EQ(small.capacity, 11);
  small.put(7, 7);
  EXPECT_EQ(small.capacity, 23);
  EXPECT_EQ(small.maxFill, 13);
  XMap<int, int> tiny(0);
  tiny.put(1, 1);
  EXPECT_EQ(tiny.capacity, 3);
  tiny.put(2, 2);
  EXPECT_EQ(tiny.capacity, 7);
}

TEST(XMap, PutOfAPresentKeyReplacesOnlyTheValue) {
  XMap<int, int> map(10);
  for (int key = 1; key <= 6; key++) map.put(key, key);
  int slot = map.get_index(4);
  map.put(4, 40);
  EXPECT_EQ(map.count, 6);
  EXPECT_EQ(map.free, 5);
  EXPECT_EQ(map.capacity, 11);
  EXPECT_EQ(map.get_index(4), slot);
  EXPECT_EQ(map.values[slot], 40);
  EXPECT_EQ(map.insertion_index(4), ~slot);
}

// In a map of 11 slots an int key k starts at k % 11 and steps down by
// 1 + k % 9.
TEST(XMap, ProbeWalkAroundRemovedSlots) {
  XMap<int, int> map(10);
  map.put(0, 100);
  map.put(11, 111);
  EXPECT_EQ(map.get_index(0), 0);
  EXPECT_EQ(map.get_index(11), 8);  // 0 - 3 + 11
  EXPECT_EQ(map.remove(0), 100);
  EXPECT_EQ(map.states[0], xhash::REMOVED);
  EXPECT_EQ(map.keys[0], 0);
  EXPECT_EQ(map.free, 9);
  // The walk of 11 crosses the removed slot and still finds it.
  EXPECT_EQ(map.get_index(11), 8);
  EXPECT_EQ(map.get_index(0), -1);
  EXPECT_EQ(map.remove(0), 0);
  EXPECT_EQ(map.count, 1);

  // A key whose start slot is removed goes on to the free slot ending its
  // walk: 22 steps by 5 from slot 0 to slot 6.
  map.put(22, 122);
  EXPECT_EQ(map.get_index(22), 6);
  EXPECT_EQ(map.states[0], xhash::REMOVED);

  // 33 (start 0, step 7) walks 0 -> 4.
  map.remove(22);
  EXPECT_EQ(map.insertion_index(33), 4);
  // A key starting at 6 is put there, then removed: 6 and 0 are removed.
  XMap<int, int> second(10);
  second.put(0, 1);
  second.put(6, 2);
  second.remove(0);
  second.remove(6);
  // 22 walks 0 (removed, never chosen) -> 6 (removed: remembered) -> 1
  // (free): it takes slot 6.
  EXPECT_EQ(second.insertion_index(22), 6);
  second.put(22, 3);
  EXPECT_EQ(second.get_index(22), 6);
  EXPECT_EQ(second.free, 9);
  EXPECT_EQ(second.count, 1);
  // After the first removed slot the walk goes on to the free slot or to
  // the key itself.
  XMap<int, int> third(10);
  third.put(0, 1);   // slot 0
  third.put(19, 2);  // start 8
  third.put(8, 3);   // start 8, step 9: 8 -> 10
  third.remove(0);
  third.remove(19);
  // 11: 0 (removed, skipped) -> 8 (removed, remembered) -> 5 (free) => 8.
  EXPECT_EQ(third.insertion_index(11), 8);
  // 8 is present behind the removed slot 8: found, not inserted again.
  EXPECT_EQ(third.insertion_index(8), ~10);
}

TEST(XMap, SharedStartSlotOfMinusOneAndLargestInt) {
  XMap<int, int> map(10);
  map.put(-1, 1);
  map.put(INT_MAX, 2);
  EXPECT_EQ(map.get_index(-1), INT_MAX % 11);
  EXPECT_NE(map.get_index(INT_MAX), map.get_index(-1));
  EXPECT_EQ(map.get(-1, 0), 1);
  EXPECT_EQ(map.get(INT_MAX, 0), 2);
  EXPECT_EQ(map.remove(-1), 1);
  EXPECT_EQ(map.get(INT_MAX, 0), 2);
}

TEST(XMap, LastFreeSlotUsedUpGrowsEvenWithFewKeys) {
  XMap<int, int> map(10);
  int key = 1;
  std::vector<int> freeBeforeGrowth;
  while (map.capacity == 11) {
    freeBeforeGrowth.push_back(map.free);
    map.put(key, key);
    if (map.capacity == 11) map.remove(key);
    key++;
  }
  EXPECT_EQ(freeBeforeGrowth.back(), 1);
  EXPECT_EQ(map.capacity, 23);
  EXPECT_EQ(map.count, 1);
  EXPECT_EQ(map.free, 22);
  EXPECT_EQ(map.maxFill, 13);
  EXPECT_EQ(map.get(key - 1, 0), key - 1);
  // Removed slots vanished in the rehash.
  for (int i = 0; i < map.capacity; i++) EXPECT_NE(map.states[i], xhash::REMOVED);
}

TEST(XMap, ClearMapReturnsToTheRequestedCapacity) {
  XMap<long, long> map(10);
  for (long key = 1; key <= 50; key++) map.put(key, key);
  EXPECT_EQ(map.capacity, 97);
  map.clearMap();
  EXPECT_EQ(map.capacity, 11);
  EXPECT_EQ(map.count, 0);
  EXPECT_EQ(map.free, 11);
  EXPECT_EQ(map.maxFill, 6);
  EXPECT_EQ(map.get_index(5), -1);
  map.put(5, 6);
  EXPECT_EQ(map.get(5, 0), 6);
}

TEST(XMap, ValueRecordsAndTheirZeroValues) {
  XMap<long, ThreadAndFrame> roots(10);
  EXPECT_EQ(roots.values[0].frame, -1);
  ThreadAndFrame absent = roots.remove(42);
  EXPECT_EQ(absent.thread, 0);
  EXPECT_EQ(absent.frame, -1);
  roots.put(42, ThreadAndFrame(3, 7));
  EXPECT_EQ(roots.remove(42).frame, 7);

  XMap<int, SizeAndCount> statistics(10);
  statistics.put(1, SizeAndCount(1L << 40, 2));
  EXPECT_EQ(statistics.values[statistics.get_index(1)].size, 1L << 40);
  EXPECT_EQ(statistics.remove(2).count, 0);

  XMap<int, OwnerTRNAndTime> owners(10);
  owners.put(9, OwnerTRNAndTime(4, 123456789012L));
  OwnerTRNAndTime owner = owners.remove(9);
  EXPECT_EQ(owner.ownerTRN, 4);
  EXPECT_EQ(owner.time, 123456789012L);
  EXPECT_EQ(owners.remove(9).time, 0);

  XMap<MonitorKey, int> monitors(1024);
  EXPECT_EQ(monitors.capacity, 1039);
  EXPECT_EQ(monitors.keys[5].k3, 0);
  monitors.put(MonitorKey(1, 2, 3, 4), 5);
  int slot = monitors.get_index(MonitorKey(1, 2, 3, 4));
  monitors.remove(MonitorKey(1, 2, 3, 4));
  // The key of a removed slot is zeroed.
  EXPECT_TRUE(xmap_equal(monitors.keys[slot], MonitorKey()));
}

}  // namespace
