// Id allocation: new ids count up, released ids come back last-in first-out.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/IndexPool.h"

namespace {

// Takes n ids, checking that peekNextIndex foretells each.
std::vector<int> take(IndexPool& pool, int n) {
  std::vector<int> ids;
  for (int i = 0; i < n; i++) {
    int peeked = pool.peekNextIndex();
    ids.push_back(pool.nextIndex());
    EXPECT_EQ(ids.back(), peeked);
  }
  return ids;
}

TEST(IndexPool, ReleasedIdsComeBackMostRecentFirst) {
  IndexPool pool(1);
  EXPECT_EQ(take(pool, 3), (std::vector<int>{1, 2, 3}));
  pool.releaseIndex(2);
  pool.releaseIndex(1);
  EXPECT_EQ(take(pool, 3), (std::vector<int>{1, 2, 4}));
}

TEST(IndexPool, ManyReleasesAndClear) {
  IndexPool pool(0);
  take(pool, 40);
  for (int id = 0; id < 30; id++) pool.releaseIndex(id);
  std::vector<int> expected;
  for (int id = 29; id >= 0; id--) expected.push_back(id);
  expected.push_back(40);
  EXPECT_EQ(take(pool, 31), expected);

  pool.releaseIndex(7);
  pool.releaseIndex(7);  // not checked: handed out twice
  pool.clearIndexPool();
  EXPECT_EQ(take(pool, 2), (std::vector<int>{0, 1}));
  pool.releaseIndex(0);
  pool.releaseIndex(0);
  EXPECT_EQ(take(pool, 3), (std::vector<int>{0, 0, 2}));
}

}  // namespace
