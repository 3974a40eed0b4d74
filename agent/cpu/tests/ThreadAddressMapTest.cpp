// The live threads by VM thread address and stack range: lookups while
// threads come and go, the removal count that makes a lookup sound, the
// threads that let go of a lock by waiting, and readers racing a writer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "cpu/ThreadAddressMap.h"

namespace {

// Thread n's VM thread and stack, apart from every other thread's.
uintptr_t vmThreadOf(int n) { return 0x10000000u + n * 0x1000u; }
uintptr_t stackLowOf(int n) { return 0x7f0000000000u + n * 0x100000u; }
uintptr_t stackHighOf(int n) { return stackLowOf(n) + 0x80000u; }

class ThreadAddressMapTest : public testing::Test {
 protected:
  void put(int n) { ASSERT_TRUE(map_->put(lock_, n, vmThreadOf(n), stackLowOf(n), stackHighOf(n))); }
  std::unique_ptr<ThreadAddressMap> map_ = std::make_unique<ThreadAddressMap>();
  LockHolder lock_{nullptr, "test"};
};

TEST_F(ThreadAddressMapTest, AnAddressNamesTheThreadOfThatVmThreadOrStack) {
  for (int n = 1; n <= 3; n++) put(n);
  struct {
    uintptr_t address;
    int trn;
  } cases[] = {
      {vmThreadOf(2), 2},
      {stackLowOf(3), 3},       // the stack's lowest word
      {stackHighOf(1) - 8, 1},  // its highest
      {stackHighOf(1), 0},      // one past it
      {stackLowOf(2) - 8, 0},   // below it
      {vmThreadOf(2) + 8, 0},   // inside the VM thread is not the VM thread
      {vmThreadOf(4), 0},       // never put
      {0, 0},
  };
  for (auto& c : cases) EXPECT_EQ(map_->find(c.address), c.trn) << std::hex << c.address;
}

// Where monitors name owners by Java thread id, the id names the thread;
// and a question about each thread's VM thread (its lock stack) finds the
// first that answers yes. Id 0 is nobody, as is a thread put without one.
TEST_F(ThreadAddressMapTest, AJavaIdOrAQuestionAboutItsVmThreadNamesTheThread) {
  for (int n = 1; n <= 3; n++) {
    ASSERT_TRUE(map_->put(lock_, n, vmThreadOf(n), stackLowOf(n), stackHighOf(n), n == 3 ? 0 : 100 + n));
  }
  map_->remove(lock_, 2);
  ASSERT_TRUE(map_->put(lock_, 5, vmThreadOf(5), stackLowOf(5), stackHighOf(5), 102));
  struct {
    long javaId;
    int trn;
  } cases[] = {{101, 1}, {102, 5} /* a new thread with a reused id */, {103, 0}, {0, 0}, {-1, 0}};
  for (auto& c : cases) EXPECT_EQ(map_->findByJavaId(c.javaId), c.trn) << c.javaId;
  EXPECT_EQ(map_->findThread([](uintptr_t vmThread) { return vmThread == vmThreadOf(5); }).trn, 5);
  EXPECT_EQ(map_->findThread([](uintptr_t vmThread) { return vmThread == vmThreadOf(2); }).trn, 0) << "removed";
  EXPECT_EQ(map_->findThread([](uintptr_t) { return false; }).trn, 0);
}

TEST_F(ThreadAddressMapTest, ARemovedThreadIsGoneAndItsSlotServesTheNext) {
  for (int n = 1; n <= 3; n++) put(n);
  unsigned long before = map_->removals();
  map_->remove(lock_, 2);
  EXPECT_NE(map_->removals(), before) << "a lookup across the removal must not count";
  EXPECT_EQ(map_->find(vmThreadOf(2)), 0);
  EXPECT_EQ(map_->find(stackLowOf(2)), 0);
  map_->remove(lock_, 2);  // again: nothing
  map_->remove(lock_, 9);  // never put: nothing
  // A new thread gets the old one's VM thread and stack, as the JVM reuses memory.
  ASSERT_TRUE(map_->put(lock_, 7, vmThreadOf(2), stackLowOf(2), stackHighOf(2)));
  EXPECT_EQ(map_->find(vmThreadOf(2)), 7);
  EXPECT_EQ(map_->find(stackLowOf(2)), 7);
  EXPECT_EQ(map_->find(vmThreadOf(1)), 1);
  EXPECT_EQ(map_->find(vmThreadOf(3)), 3);
  // Put again under the same TRN: the new addresses replace the old.
  ASSERT_TRUE(map_->put(lock_, 7, vmThreadOf(8), 0, 0));
  EXPECT_EQ(map_->find(vmThreadOf(2)), 0);
  EXPECT_EQ(map_->find(stackLowOf(2)), 0);
  EXPECT_EQ(map_->find(vmThreadOf(8)), 7);
}

TEST_F(ThreadAddressMapTest, ClearForgetsEveryThreadAcrossChunks) {
  const int count = ThreadAddressMap::CHUNK_SLOTS * 2 + 5;
  for (int n = 1; n <= count; n++) put(n);
  EXPECT_EQ(map_->find(vmThreadOf(count)), count);
  EXPECT_EQ(map_->find(stackLowOf(ThreadAddressMap::CHUNK_SLOTS + 1)), ThreadAddressMap::CHUNK_SLOTS + 1);
  unsigned long before = map_->removals();
  map_->clear(lock_);
  EXPECT_NE(map_->removals(), before);
  for (int n : {1, ThreadAddressMap::CHUNK_SLOTS, count}) EXPECT_EQ(map_->find(vmThreadOf(n)), 0) << n;
  // The TRNs are free again too.
  put(1);
  EXPECT_EQ(map_->find(vmThreadOf(1)), 1);
  map_->remove(lock_, 1);
  EXPECT_EQ(map_->find(vmThreadOf(1)), 0);
}

TEST_F(ThreadAddressMapTest, TheLastThreadToWaitOnAnObjectSinceATime) {
  for (int n = 1; n <= 4; n++) put(n);
  const uintptr_t object = 0x6000, other = 0x7000;
  map_->setWaiting(vmThreadOf(1), object, 100);
  map_->setWaiting(vmThreadOf(2), object, 300);
  map_->setWaiting(vmThreadOf(3), other, 500);
  map_->setWaiting(vmThreadOf(9), object, 900);  // a VM thread the map does not know
  struct {
    uintptr_t object;
    long notBefore;
    int trn;
  } cases[] = {
      {object, 0, 2},    // the latest of two
      {object, 300, 2},  // exactly at the bound
      {object, 301, 0},  // both too early
      {other, 0, 3},     // another object's
      {0x8000, 0, 0},    // nobody waits on it
  };
  for (auto& c : cases) EXPECT_EQ(map_->lastToWaitOn(c.object, c.notBefore), c.trn) << c.object << " " << c.notBefore;
  // Done waiting, or gone: no longer named.
  map_->setWaiting(vmThreadOf(2), 0, 0);
  EXPECT_EQ(map_->lastToWaitOn(object, 0), 1);
  map_->remove(lock_, 1);
  EXPECT_EQ(map_->lastToWaitOn(object, 0), 0);
  // A new thread in the old one's slot does not inherit its wait.
  put(5);
  EXPECT_EQ(map_->lastToWaitOn(object, 0), 0);
}

// Readers look addresses up while a writer retires threads two at a time
// and starts new ones in their places, so that each freed slot goes to a
// thread of another place (the slots are reused last freed first). A
// lookup whose removal count held still names the thread that had the
// address then; under TSan, no access races.
TEST_F(ThreadAddressMapTest, LookupsStaySoundWhileThreadsComeAndGo) {
  const int places = 64;
  const int steps = 20000;
  const int lastTrn = places + 2 * steps;
  // TRN -> its place, written before the TRN is put.
  std::vector<std::atomic<int>> placeOf(lastTrn + 1);
  std::vector<int> trnAt(places + 1);
  for (int p = 1; p <= places; p++) {
    placeOf[p] = p;
    trnAt[p] = p;
    put(p);
  }
  std::atomic<bool> stop(false);
  std::atomic<long> sound(0), wrong(0);
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&, r] {
      for (long i = r; !stop.load(std::memory_order_relaxed); i++) {
        int place = static_cast<int>(i % places) + 1;
        uintptr_t address = i % 2 == 0 ? vmThreadOf(place) : stackLowOf(place) + 64;
        unsigned long before = map_->removals();
        int trn = map_->find(address);
        if (map_->removals() != before) continue;
        if (trn != 0 && placeOf[trn].load(std::memory_order_relaxed) != place) wrong++;
        sound++;
      }
    });
  }
  int next = places + 1;
  for (int step = 0; step < steps; step++) {
    int p = step % places + 1, q = (step + 1) % places + 1;
    map_->remove(lock_, trnAt[p]);
    map_->remove(lock_, trnAt[q]);
    for (int place : {p, q}) {
      placeOf[next].store(place, std::memory_order_relaxed);
      ASSERT_TRUE(map_->put(lock_, next, vmThreadOf(place), stackLowOf(place), stackHighOf(place)));
      trnAt[place] = next++;
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(sound.load(), 0);
}

}  // namespace
