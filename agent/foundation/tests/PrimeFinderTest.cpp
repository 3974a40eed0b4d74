// The prime table of the hash containers, its search, and the sizing rules
// (including capacities whose doubling or 60 % no longer fit an int).
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <vector>

#include "foundation/PrimeFinder.h"

namespace {

bool isPrime(long n) {
  if (n < 2) return false;
  if (n % 2 == 0) return n == 2;
  for (long d = 3; d * d <= n; d += 2) {
    if (n % d == 0) return false;
  }
  return true;
}

long nextPrime(long n) {
  while (!isPrime(n)) n++;
  return n;
}

TEST(PrimeFinder, TableIsTheUnionOfTheDoublingChains) {
  struct Chain {
    long head;
    size_t elements;
    long last;
  } chains[] = {
      {3, 29, 1437356741},   {5, 29, 1685759167},   {31, 26, 1175484103},  {43, 26, 1518310967},
      {311, 23, 1344393353}, {379, 23, 1600153859}, {433, 23, 1854585413}, {599, 22, 1270136683},
      {953, 22, 2004663929}, {1039, 21, 1096696463},
  };
  std::set<long> expected = {2147483647L};
  for (const Chain& c : chains) {
    std::vector<long> chain = {c.head};
    while (chain.back() * 2 <= 2147483647L) chain.push_back(nextPrime(chain.back() * 2));
    EXPECT_EQ(chain.size(), c.elements) << c.head;
    EXPECT_EQ(chain.back(), c.last) << c.head;
    expected.insert(chain.begin(), chain.end());
  }
  ASSERT_EQ(expected.size(), static_cast<size_t>(PrimeFinder::PRIME_CAPACITIES_COUNT));
  std::vector<long> table(PrimeFinder::PRIME_CAPACITIES, PrimeFinder::PRIME_CAPACITIES + PrimeFinder::PRIME_CAPACITIES_COUNT);
  EXPECT_EQ(table, std::vector<long>(expected.begin(), expected.end()));
  EXPECT_EQ(PrimeFinder::LARGEST_PRIME, 2147483647);
  EXPECT_EQ(PrimeFinder::PRIME_CAPACITIES[PrimeFinder::PRIME_CAPACITIES_COUNT - 1], PrimeFinder::LARGEST_PRIME);
}

TEST(PrimeFinder, BinarySearchAndCapacity) {
  struct Case {
    int value;
    int search;
    int capacity;
  } cases[] = {
      {3, 0, 3},        {4, -2, 5},      {0, -1, 3},         {-1, -1, 3},
      {INT_MIN, -1, 3}, {1, -1, 3},      {2, -1, 3},         {5, 1, 5},
      {10, -4, 11},     {256, -19, 277}, {1024, -35, 1039},  {1000000, -135, 1070981},
      {2147483647, 244, 2147483647},     {2147483646, -245, 2147483647},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrimeFinder::binary_search(c.value), c.search) << c.value;
    EXPECT_EQ(PrimeFinder::capacityFor(c.value), c.capacity) << c.value;
  }
  for (int i = 0; i < PrimeFinder::PRIME_CAPACITIES_COUNT; i++) {
    int prime = PrimeFinder::PRIME_CAPACITIES[i];
    EXPECT_EQ(PrimeFinder::binary_search(prime), i);
    if (prime > 3) {
      EXPECT_EQ(PrimeFinder::binary_search(prime - 1), ~i);
    }
  }
}

TEST(PrimeFinder, GrowthAndFillLimit) {
  struct Case {
    int capacity;
    int grown;
    int maxFill;
  } cases[] = {
      {3, 7, 1},
      {7, 17, 4},
      {11, 23, 6},
      {23, 47, 13},
      {277, 557, 166},
      {1039, 2081, 623},
      {1070981, 2141977, 642588},
      // 6 x capacity passes INT_MAX from here on.
      {400038451, 800076929, 240023070},
      // Doubling passes INT_MAX: the largest prime is the last step.
      {1096696463, 2147483647, 658017877},
      {2004663929, 2147483647, 1202798357},
      {2147483647, 2147483647, 1288490188},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrimeFinder::grownCapacity(c.capacity), c.grown) << c.capacity;
    EXPECT_EQ(PrimeFinder::maxFillFor(c.capacity), c.maxFill) << c.capacity;
  }
}

}  // namespace
