#include "DominatorGraphs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace dominatortest {

namespace {

std::string ourScratch;

class ScratchEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/kpxdomtestXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    ourScratch = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(ourScratch, ignored);
  }
};

[[maybe_unused]] testing::Environment* const ourEnvironment =
    testing::AddGlobalTestEnvironment(new ScratchEnvironment);

}  // namespace

std::string scratchFile(const std::string& name) { return ourScratch + "/" + name; }

Graph generate(uint64_t seed, const Shape& shape) {
  std::mt19937_64 random(seed);
  auto below = [&](int bound) { return static_cast<int>(random() % static_cast<uint64_t>(bound)); };
  Graph g;
  g.n = shape.nodes;
  g.refs.assign(g.n, {});
  if (g.n < 2) return g;
  std::vector<int> order(g.n - 1);
  for (int i = 0; i < g.n - 1; i++) order[i] = i + 1;
  std::shuffle(order.begin(), order.end(), random);
  int treeRoots = std::max(1, std::min(shape.treeRoots, g.n - 1));
  // The first nodes of the order hang from the virtual root; every later one
  // from an earlier node, so all are reachable.
  for (int i = 0; i < g.n - 1; i++) {
    int v = order[i];
    if (i < treeRoots) {
      g.roots.push_back(v);
    } else {
      g.refs[order[below(i)]].push_back(v);
    }
  }
  for (int v = 1; v < g.n; v++) {
    int extra = shape.extraPerNode > 0 ? below(2 * shape.extraPerNode + 1) : 0;
    for (int k = 0; k < extra; k++) {
      int kind = below(20);
      if (kind == 0) {
        g.refs[v].push_back(v);
      } else if (kind == 1 && !g.refs[v].empty()) {
        g.refs[v].push_back(g.refs[v][below(static_cast<int>(g.refs[v].size()))]);
      } else if (kind == 2 && shape.withZeros) {
        g.refs[v].push_back(0);
      } else if (kind == 3) {
        g.refs[v].push_back(g.roots[below(static_cast<int>(g.roots.size()))]);
      } else {
        g.refs[v].push_back(1 + below(g.n - 1));
      }
    }
  }
  for (int b = 0; b < shape.bigObjects; b++) {
    int v = 1 + below(g.n - 1);
    int count = 128 + below(173);
    for (int k = 0; k < count; k++) g.refs[v].push_back(1 + below(std::min(g.n - 1, 150)));
  }
  for (int v = 1; v < g.n; v++) std::shuffle(g.refs[v].begin(), g.refs[v].end(), random);
  // A node with a tree parent also becomes a root, and a root is given twice.
  if (g.n > treeRoots + 1) g.roots.push_back(order[treeRoots + below(g.n - 1 - treeRoots)]);
  g.roots.push_back(g.roots[below(static_cast<int>(g.roots.size()))]);
  std::shuffle(g.roots.begin(), g.roots.end(), random);
  return g;
}

namespace {

// Nodes reached from the roots without entering `removed` (0: none).
std::vector<char> reach(const Graph& g, int removed) {
  std::vector<char> seen(g.n, 0);
  std::vector<int> work;
  seen[0] = 1;
  for (int r : g.roots) {
    if (r != removed && !seen[r]) {
      seen[r] = 1;
      work.push_back(r);
    }
  }
  while (!work.empty()) {
    int v = work.back();
    work.pop_back();
    for (int t : g.refs[v]) {
      if (t != 0 && t != removed && !seen[t]) {
        seen[t] = 1;
        work.push_back(t);
      }
    }
  }
  return seen;
}

}  // namespace

bool allReachable(const Graph& g) {
  std::vector<char> seen = reach(g, 0);
  return std::all_of(seen.begin(), seen.end(), [](char c) { return c != 0; });
}

std::vector<int> naiveDominators(const Graph& g) {
  // dominators[x]: the strict dominators of x other than the virtual root.
  std::vector<std::vector<int>> dominators(g.n);
  for (int d = 1; d < g.n; d++) {
    std::vector<char> seen = reach(g, d);
    for (int x = 1; x < g.n; x++) {
      if (x != d && !seen[x]) dominators[x].push_back(d);
    }
  }
  // They form a chain: the immediate one has the most dominators itself.
  std::vector<int> idom(g.n, 0);
  for (int x = 1; x < g.n; x++) {
    size_t best = 0;
    for (int d : dominators[x]) {
      if (idom[x] == 0 || dominators[d].size() >= best) {
        best = dominators[d].size();
        idom[x] = d;
      }
    }
  }
  return idom;
}

std::vector<int> iterativeDominators(const Graph& g) {
  std::vector<std::vector<int>> preds(g.n);
  std::vector<int> rootList;
  for (int r : g.roots) rootList.push_back(r);
  auto successors = [&](int v) -> const std::vector<int>& { return v == 0 ? rootList : g.refs[v]; };
  for (int v = 0; v < g.n; v++) {
    for (int t : successors(v)) {
      if (t != 0) preds[t].push_back(v);
    }
  }
  // Postorder numbers by an explicit stack.
  std::vector<int> post(g.n, -1), order;
  std::vector<char> seen(g.n, 0);
  std::vector<std::pair<int, size_t>> stack{{0, 0}};
  seen[0] = 1;
  while (!stack.empty()) {
    auto& [v, i] = stack.back();
    const std::vector<int>& next = successors(v);
    if (i < next.size()) {
      int t = next[i++];
      if (t != 0 && !seen[t]) {
        seen[t] = 1;
        stack.push_back({t, 0});
      }
    } else {
      post[v] = static_cast<int>(order.size());
      order.push_back(v);
      stack.pop_back();
    }
  }
  std::vector<int> idom(g.n, -1);
  idom[0] = 0;
  auto intersect = [&](int a, int b) {
    while (a != b) {
      while (post[a] < post[b]) a = idom[a];
      while (post[b] < post[a]) b = idom[b];
    }
    return a;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      int b = *it;
      if (b == 0) continue;
      int chosen = -1;
      for (int p : preds[b]) {
        if (idom[p] == -1) continue;
        chosen = chosen == -1 ? p : intersect(p, chosen);
      }
      if (chosen != idom[b]) {
        idom[b] = chosen;
        changed = true;
      }
    }
  }
  return idom;
}

RefTable* toRefTable(const Graph& g) {
  RefTable* table = new RefTable("r", g.n);
  for (int v = 1; v < g.n; v++) {
    int count = static_cast<int>(g.refs[v].size());
    table->createRefs(v, count);
    for (int j = 0; j < count; j++) table->setRef(v, g.refs[v][j], j);
  }
  return table;
}

void writeInputFile(const std::string& path, const Graph& g) {
  std::vector<int> values{g.n};
  for (int v = 1; v < g.n; v++) {
    size_t at = values.size();
    values.push_back(0);
    for (int t : g.refs[v]) {
      if (t == 0) continue;
      values.push_back(t);
      values[at]++;
    }
  }
  values.push_back(static_cast<int>(g.roots.size()));
  values.insert(values.end(), g.roots.begin(), g.roots.end());
  writeInts(path, values);
}

void writeInts(const std::string& path, const std::vector<int>& values) {
  std::string bytes;
  bytes.reserve(values.size() * 4);
  for (int value : values) {
    uint32_t u = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((u >> shift) & 0xFF));
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<int> readInts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int> values;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t u = 0;
    for (int k = 0; k < 4; k++) u |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    values.push_back(static_cast<int>(u));
  }
  return values;
}

int firstDifference(const std::vector<int>& a, const std::vector<int>& b) {
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    if (i >= a.size() || i >= b.size() || a[i] != b[i]) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace dominatortest
