// The recursive named lock, its holder, and the lock-guarded queue.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "foundation/LockHolder.h"
#include "foundation/SynchronizedQueue.h"
#include "foundation/XLock.h"

namespace {

// Whether another thread could take the lock right now.
bool freeForOtherThreads(XLock& lock) {
  int result = -1;
  std::thread probe([&] {
    result = pthread_mutex_trylock(&lock.mutex);
    if (result == 0) pthread_mutex_unlock(&lock.mutex);
  });
  probe.join();
  EXPECT_TRUE(result == 0 || result == EBUSY) << result;
  return result == 0;
}

TEST(XLock, GlobalLockIsRecursiveAndFreedByTheOutermostHolder) {
  EXPECT_STREQ(ourLock.name.text, "ourLock");
  EXPECT_TRUE(freeForOtherThreads(ourLock));
  {
    LockHolder outer(&ourLock, "LocksTest:32");
    {
      LockHolder inner(&ourLock, "LocksTest:34");
      EXPECT_FALSE(freeForOtherThreads(ourLock));
    }
    EXPECT_FALSE(freeForOtherThreads(ourLock));
  }
  EXPECT_TRUE(freeForOtherThreads(ourLock));
}

TEST(XLock, HolderOverNullHoldsNothing) {
  { LockHolder nothing(nullptr, "LocksTest:43"); }
  EXPECT_TRUE(freeForOtherThreads(ourLock));
}

TEST(XLock, ExcludesOtherThreads) {
  XLock lock("counterLock");
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        LockHolder holder(&lock, "LocksTest:54");
        LockHolder again(&lock, "LocksTest:55");
        counter++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(SynchronizedQueue, TakeAllHandsOverInOrderAndEmpties) {
  SynchronizedQueue<XStringImpl<char>*> queue;
  XVector<XStringImpl<char>*, 10> drained;
  queue.takeAll(drained);
  EXPECT_EQ(drained.length, 0);
  XStringImpl<char> names[12] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
  for (XStringImpl<char>& name : names) queue.add(&name);
  XStringImpl<char> before("already there");
  drained.push(&before);
  queue.takeAll(drained);
  ASSERT_EQ(drained.length, 13);
  EXPECT_EQ(drained[0], &before);
  for (int i = 0; i < 12; i++) EXPECT_EQ(drained[i + 1], &names[i]);
  queue.takeAll(drained);
  EXPECT_EQ(drained.length, 13);
}

TEST(SynchronizedQueue, ConcurrentProducersLoseNothing) {
  SynchronizedQueue<int*> queue;
  static int items[4][500];
  std::atomic<int> running{4};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; t++) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) queue.add(&items[t][i]);
      running--;
    });
  }
  std::set<int*> seen;
  XVector<int*, 10> drained;
  bool last = false;
  while (!last) {
    last = running.load() == 0;
    drained.clear();
    queue.takeAll(drained);
    for (int i = 0; i < drained.length; i++) EXPECT_TRUE(seen.insert(drained[i]).second);
  }
  for (std::thread& p : producers) p.join();
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(SynchronizedQueue, DestroyedWithItemsLeavesThemAlone) {
  XStringImpl<char>* name = new XStringImpl<char>("still owned by the producer");
  {
    SynchronizedQueue<XStringImpl<char>*> queue;
    queue.add(name);
  }
  EXPECT_STREQ(name->text, "still owned by the producer");
  delete name;
}

}  // namespace
