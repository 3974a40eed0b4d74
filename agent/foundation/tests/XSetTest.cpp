// The hash set: growth, removal and re-insertion, and the zero value, which
// marks nothing and may not be looked up once the set has members.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "LogCapture.h"
#include "foundation/XMap.h"

namespace {

struct Thread {
  int number;
};

template <class T>
void expectSameMembers(const XSet<T>& set, const std::set<T>& reference, const std::vector<T>& universe) {
  ASSERT_EQ(set.count, static_cast<int>(reference.size()));
  ASSERT_GE(set.free, 1);
  ASSERT_LE(set.count, set.maxFill);
  for (T value : universe) ASSERT_EQ(set.contains(value), reference.count(value) == 1);
}

TEST(XSet, IntLongAndPointerMembersAgainstAReference) {
  std::vector<int> ints;
  std::vector<long> longs;
  std::vector<Thread*> threads;
  static Thread pool[150];
  for (int i = 0; i < 150; i++) {
    ints.push_back(i % 2 ? i * 31 : -i - 1);
    longs.push_back((static_cast<long>(i + 1) << 32) | (i + 1));  // all hash to 0
    threads.push_back(&pool[i]);
  }
  XSet<int> intSet(10);
  XSet<long> longSet(10);
  XSet<Thread*> threadSet(256);
  std::set<int> intRef;
  std::set<long> longRef;
  std::set<Thread*> threadRef;
  std::mt19937 random(3);
  for (int step = 0; step < 900; step++) {
    size_t i = random() % 150;
    if (random() % 3 == 0) {
      intSet.remove(ints[i]);
      intRef.erase(ints[i]);
      longSet.remove(longs[i]);
      longRef.erase(longs[i]);
      threadSet.remove(threads[i]);
      threadRef.erase(threads[i]);
    } else {
      intSet.add(ints[i]);
      intRef.insert(ints[i]);
      longSet.add(longs[i]);
      longRef.insert(longs[i]);
      threadSet.add(threads[i]);
      threadRef.insert(threads[i]);
    }
    expectSameMembers(intSet, intRef, ints);
    expectSameMembers(longSet, longRef, longs);
    expectSameMembers(threadSet, threadRef, threads);
  }
}

TEST(XSet, GrowthAndAddingAMemberAgain) {
  XSet<int> set(10);
  EXPECT_EQ(set.capacity, 11);
  std::vector<int> capacities = {set.capacity};
  for (int value = 1; value <= 100; value++) {
    set.add(value);
    set.add(value);
    if (capacities.back() != set.capacity) capacities.push_back(set.capacity);
  }
  EXPECT_EQ(capacities, (std::vector<int>{11, 23, 47, 97, 197}));
  EXPECT_EQ(set.count, 100);
  XSet<long> tiny(1);
  EXPECT_EQ(tiny.capacity, 3);
  tiny.add(5);
  tiny.add(6);
  EXPECT_EQ(tiny.capacity, 7);
}

TEST(XSet, RemovedSlotIsReusedAndFreeIsKept) {
  XSet<int> set(10);
  set.add(11);  // slot 0
  set.add(22);  // 0 -> 6
  int free = set.free;
  set.remove(11);
  EXPECT_EQ(set.states[0], xhash::REMOVED);
  EXPECT_EQ(set.values[0], 0);
  EXPECT_EQ(set.free, free);
  EXPECT_TRUE(set.contains(22));
  EXPECT_FALSE(set.contains(11));
  set.add(11);  // start slot 0 is removed: walks to 8
  EXPECT_EQ(set.get_index(11), 8);
  EXPECT_EQ(set.count, 2);
}

TEST(XSet, LastFreeSlotUsedUpGrows) {
  XSet<int> set(10);
  int value = 1;
  while (set.capacity == 11) {
    set.add(value);
    if (set.capacity == 11) set.remove(value);
    value++;
  }
  EXPECT_EQ(set.capacity, 23);
  EXPECT_EQ(set.count, 1);
  EXPECT_EQ(set.free, 22);
}

TEST(XSet, ZeroValueAndConstruction) {
  XSet<int> set(10);
  EXPECT_FALSE(set.contains(0));
  set.add(7);
  EXPECT_AGENT_FAILURE(set.contains(0), "error at XSet:20: assertion failed");
  EXPECT_AGENT_FAILURE(set.get_index(0), "error at XSet:232: assertion failed");
  EXPECT_AGENT_FAILURE(set.remove(0), "error at XSet:232: assertion failed");
  XSet<Thread*> threads(256);
  EXPECT_EQ(threads.capacity, 277);
  EXPECT_FALSE(threads.contains(nullptr));
  EXPECT_AGENT_FAILURE(threads.get_index(nullptr), "error at XSet:232: assertion failed");
  EXPECT_AGENT_FAILURE(XSet<int>(0), "error at XSet:174: assertion failed");
  EXPECT_AGENT_FAILURE(XSet<long>(-3), "error at XSet:174: assertion failed");
  EXPECT_EQ(set.count, 1);
  EXPECT_TRUE(set.contains(7));
}

}  // namespace
