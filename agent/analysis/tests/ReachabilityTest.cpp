// The marking walk and the depth search behind the front end's natives, on
// small storages: cycles, marked objects that stop the walk, bad starts,
// depths past the byte cell, and long chains.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "agent/foundation/tests/LogCapture.h"
#include "analysis/AnalysisNatives.h"

namespace {

using Edges = std::vector<std::pair<int, int>>;

std::unique_ptr<ObjectStorage> storageWith(int n, const Edges& edges) {
  std::unique_ptr<ObjectStorage> storage(new ObjectStorage(n));
  std::vector<int> count(static_cast<size_t>(n) + 1, 0), slot(static_cast<size_t>(n) + 1, 0);
  for (const auto& e : edges) count[static_cast<size_t>(e.first)]++;
  for (int obj = 1; obj <= n; obj++) {
    if (count[static_cast<size_t>(obj)] > 0) storage->refs.createRefs(obj, count[static_cast<size_t>(obj)]);
  }
  for (const auto& e : edges) storage->refs.setRef(e.first, e.second, slot[static_cast<size_t>(e.first)]++);
  return storage;
}

std::vector<int> marked(const std::vector<int>& bits, int objectCount) {
  std::vector<int> objects;
  for (int i = 0; i < objectCount; i++) {
    if (isBitSet(bits.data(), i)) objects.push_back(i);
  }
  return objects;
}

TEST(ReachabilityTest, MarkingWalk) {
  struct Case {
    const char* what;
    int n;
    Edges edges;
    std::vector<int> before;
    int start;
    std::vector<int> after;
  } cases[] = {
      {"cycle", 3, {{1, 2}, {2, 1}}, {}, 1, {1, 2}},
      {"null references are not followed", 3, {{1, 0}, {1, 3}}, {}, 1, {1, 3}},
      {"marked objects stop the walk", 4, {{1, 2}, {2, 3}, {1, 4}}, {2}, 1, {1, 2, 4}},
      {"shared subgraph", 5, {{1, 2}, {1, 3}, {2, 4}, {3, 4}, {4, 5}}, {}, 1, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto storage = storageWith(c.n, c.edges);
    std::vector<int> bits(static_cast<size_t>(c.n / 32 + 1), 0);
    for (int b : c.before) setBit(bits.data(), b);
    markAsVisited(storage.get(), c.start, bits.data());
    EXPECT_EQ(marked(bits, c.n + 1), c.after);
  }
  auto storage = storageWith(2, {});
  std::vector<int> bits(1, 0);
  EXPECT_AGENT_FAILURE(markAsVisited(storage.get(), 0, bits.data()), "assertion failed");
  EXPECT_EQ(bits[0], 0);
}

TEST(ReachabilityTest, LongChainNeedsNoCallStack) {
  const int n = 1000000;
  Edges edges;
  edges.reserve(n);
  for (int i = 1; i < n; i++) edges.push_back({i, i + 1});
  auto storage = storageWith(n, edges);
  std::vector<int> bits(static_cast<size_t>(n / 32 + 1), 0);
  markAsVisited(storage.get(), 1, bits.data());
  EXPECT_TRUE(isBitSet(bits.data(), n));
  int root = 1;
  EXPECT_EQ(calculateDepthToGcRoot(storage.get(), &root, 1), 1);
  EXPECT_EQ(storage->depths.get(n), n - 1);
}

TEST(ReachabilityTest, DepthsFromTheRoots) {
  struct Case {
    const char* what;
    int n;
    Edges edges;
    std::vector<int> roots;
    std::vector<int> depths;  // of objects 1..n
    int largest;
  } cases[] = {
      {"two roots", 4, {{1, 3}, {3, 4}, {2, 4}}, {1, 2}, {0, 0, 1, 1}, 2},
      {"no roots", 3, {{1, 2}}, {}, {-1, -1, -1}, 0},
      {"unreached keep their depth", 3, {{1, 2}}, {1}, {0, 1, -1}, 1},
      {"shortest path wins", 4, {{1, 2}, {2, 3}, {3, 4}, {1, 4}}, {1}, {0, 1, 2, 1}, 2},
      {"root twice", 2, {{1, 2}}, {1, 1}, {0, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto storage = storageWith(c.n, c.edges);
    EXPECT_EQ(calculateDepthToGcRoot(storage.get(), c.roots.data(), static_cast<int>(c.roots.size())), c.largest);
    std::vector<int> depths;
    for (int i = 1; i <= c.n; i++) depths.push_back(storage->depths.get(i));
    EXPECT_EQ(depths, c.depths);
  }
  Edges chain;
  for (int i = 1; i < 300; i++) chain.push_back({i, i + 1});
  auto storage = storageWith(300, chain);
  int root = 1;
  calculateDepthToGcRoot(storage.get(), &root, 1);
  EXPECT_EQ(storage->depths.data[254], 254);  // 253 steps
  EXPECT_EQ(storage->depths.data[255], 255);  // 254 steps: in the map
  EXPECT_EQ(storage->depths.get(255), 254);
  EXPECT_EQ(std::string(storage->getStatistics().text), "AL: 301 0 (0%)\nGEN: null\nDEPTHS: 301 46 (15%)\n");
}

}  // namespace
