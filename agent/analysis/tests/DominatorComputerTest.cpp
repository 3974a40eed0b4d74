// The in-memory semi-NCA computation against two reference algorithms on
// seeded random graphs, its log, its failure on unreachable nodes, and long
// chains under an ordinary thread stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <iterator>
#include <sstream>

#include "DominatorGraphs.h"
#include "LogLines.h"
#include "agent/foundation/tests/LogCapture.h"
#include "analysis/DominatorComputerSnca.h"
#include "analysis/Dominators.h"

namespace {

using dominatortest::Graph;
using dominatortest::Shape;

std::vector<int> runSnca(const Graph& g) {
  BigIntArray64Presized result("i", g.n);
  for (int i = 0; i < g.n; i++) result[i] = -7;  // content on entry does not matter
  DominatorComputerSnca computer(g.n, dominatortest::toRefTable(g), g.roots.data(), static_cast<int>(g.roots.size()),
                                 &result);
  return std::vector<int>(result.items, result.items + g.n);
}

// The same graph through the input and output files.
std::vector<int> runFiles(const Graph& g, const char* algorithm) {
  std::string in = dominatortest::scratchFile("oracle.in");
  std::string out = dominatortest::scratchFile("oracle.out");
  dominatortest::writeInputFile(in, g);
  int code = dcImpl(in.c_str(), out.c_str(), algorithm, "");
  EXPECT_EQ(code, 0);
  std::vector<int> result{0};
  for (int v : dominatortest::readInts(out)) result.push_back(v);
  return result;
}

using logtest::logTexts;

Graph example() {
  Graph g;
  g.n = 5;
  g.refs = {{}, {2, 3}, {4}, {4}, {}};
  g.roots = {1};
  return g;
}

TEST(DominatorComputerSncaTest, SmallGraphLogsEveryStep) {
  std::vector<int> result;
  std::string log = kpxtest::logAppendedBy([&] { result = runSnca(example()); });
  EXPECT_EQ(result, (std::vector<int>{0, 0, 1, 1, 1}));
  std::vector<std::string> texts = logTexts(log);
  std::vector<std::string> expected = {
      "BIA_P=r-sc size=10 (0 MB)", "BIA_P=r-sc done",       "BIA_P=da_1 size=5 (0 MB)",
      "BIA_P=da_1 done",           "BIA_P=da_2 size=5 (0 MB)", "BIA_P=da_2 done",
      "_dcc: enter: N=5",          "BIA_P=dfsd size=5 (0 MB)", "BIA_P=dfsd done",
      "_dcc: dfsd: 1",             "_dcc: dfsd: 2",          "_dcc: 1: n=5",
      "_dcc: 2",                   "BIA_P=brt-sc size=10 (0 MB)", "BIA_P=brt-sc done",
      "_dcc: 3",                   "_dcc: 4",                "BIA_P=da_3 size=5 (0 MB)",
      "BIA_P=da_3 done",           "BIA_P=da_4 size=5 (0 MB)", "BIA_P=da_4 done",
      "_dcc: 5",                   "_dcc: 6: stack size (bytes): 4104", "_dcc: 7",
      "_dcc: 8",                   "_dcc: exit"};
  // The first lines are the test's own table and result array.
  ASSERT_GE(texts.size(), expected.size()) << log;
  std::vector<std::string> tail(texts.end() - static_cast<long>(expected.size()), texts.end());
  EXPECT_EQ(tail, expected) << log;
  for (const logtest::LogLine& line : logtest::logLines(log)) {
    if (line.text.rfind("_dcc: ", 0) == 0) {
      EXPECT_TRUE(line.withStats) << line.text;
    }
  }
}

TEST(DominatorComputerSncaTest, PreorderFollowsSlotOrder) {
  Graph g = example();
  BigIntArray64Presized result("i", g.n);
  DominatorComputerSnca computer(g.n, dominatortest::toRefTable(g), g.roots.data(), 1, &result);
  RefTableOwner refs(dominatortest::toRefTable(g));
  BigIntArray64Presized stack("s", g.n);
  BigIntArray64Presized ordinals("o", g.n);
  EXPECT_EQ(computer.depthFirstSearchDom(refs.table, stack, ordinals), 5);
  EXPECT_EQ(std::vector<int>(ordinals.items, ordinals.items + 5), (std::vector<int>{0, 1, 2, 4, 3}));
  EXPECT_EQ(std::vector<int>(computer.ancestor.items, computer.ancestor.items + 5),
            (std::vector<int>{0, 0, 1, 2, 1}));
}

TEST(DominatorComputerSncaTest, HandMadeCases) {
  struct Case {
    const char* what;
    Graph graph;
    std::vector<int> expected;
  } cases[] = {
      {"virtual root alone", {1, {{}}, {}}, {0}},
      {"root referenced by another object", {4, {{}, {2}, {3}, {1}}, {1}}, {0, 0, 1, 2}},
      {"root reached from an earlier root", {4, {{}, {2}, {3}, {}}, {1, 3}}, {0, 0, 1, 0}},
      {"root given twice", {3, {{}, {2}, {}}, {1, 1}}, {0, 0, 1}},
      {"self, null and repeated references",
       {5, {{}, {1, 0, 2, 3, 2, 0}, {4, 4, 2}, {4, 3}, {0, 4}}, {1}},
       {0, 0, 1, 1, 1}},
      {"diamond below a chain", {6, {{}, {2}, {3, 4}, {5}, {5}, {}}, {1}}, {0, 0, 1, 2, 2, 2}},
      {"loop back to the root", {4, {{}, {2}, {3}, {1, 2}}, {1}}, {0, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string log;
    std::vector<int> result;
    log = kpxtest::logAppendedBy([&] { result = runSnca(c.graph); });
    EXPECT_EQ(result, c.expected);
    if (c.graph.n == 1) {
      EXPECT_NE(log.find("_dcc: 1: n=1\n"), std::string::npos) << log;
      EXPECT_NE(log.find("_dcc: 6: stack size (bytes): 4104\n"), std::string::npos) << log;
    }
  }
}

TEST(DominatorComputerSncaTest, UnreachableNodeFailsAndFreesTheTable) {
  // Node 3 is reached from no root. The table is freed by the computation
  // (a leak shows under AddressSanitizer).
  Graph g{4, {{}, {2}, {}, {1}}, {1}};
  BigIntArray64Presized result("i", g.n);
  std::string report = kpxtest::failureReport([&] {
    DominatorComputerSnca computer(g.n, dominatortest::toRefTable(g), g.roots.data(), 1, &result);
  });
  EXPECT_NE(report.find("_dcc: 1: n=3\n"), std::string::npos) << report;
  EXPECT_NE(report.find(": assertion failed"), std::string::npos) << report;
  EXPECT_EQ(report.find("_dcc: 2"), std::string::npos) << report;
}

struct OracleCase {
  Shape shape;
  int seeds;
};

void checkAgainst(const char* oracle, const std::vector<OracleCase>& cases,
                  const std::function<std::vector<int>(const Graph&)>& reference, uint64_t seed = 0) {
  for (const OracleCase& c : cases) {
    for (int s = 0; s < c.seeds; s++) {
      seed++;
      uint64_t graphSeed = seed * 7919 + static_cast<uint64_t>(c.shape.nodes);
      Graph g = dominatortest::generate(graphSeed, c.shape);
      ASSERT_TRUE(dominatortest::allReachable(g)) << "seed " << graphSeed;
      std::vector<int> expected = reference(g);
      std::vector<int> direct = runSnca(g);
      int at = dominatortest::firstDifference(direct, expected);
      ASSERT_EQ(at, -1) << oracle << ": seed " << graphSeed << " nodes " << g.n << ": node " << at << " gives "
                        << direct[at] << ", expected " << expected[at];
      for (const char* algorithm : {"snca", "low_mem"}) {
        std::vector<int> files = runFiles(g, algorithm);
        at = dominatortest::firstDifference(files, expected);
        ASSERT_EQ(at, -1) << oracle << " through files (" << algorithm << "): seed " << graphSeed << " node " << at;
      }
    }
  }
}

// One test per shape, so that each stays short on a loaded machine; the
// seeds run on from one shape to the next as they would in one loop.
const OracleCase REMOVAL_CASES[] = {
    {{2, 1, 0, 1, true}, 5},     {{3, 2, 0, 1, true}, 20},   {{10, 1, 0, 2, true}, 60},
    {{40, 3, 0, 3, false}, 40},  {{200, 1, 2, 5, true}, 15}, {{300, 4, 3, 1, true}, 10},
    {{2000, 2, 4, 12, true}, 3}, {{2000, 0, 0, 1, false}, 2},
};

class SncaAgainstRemoval : public ::testing::TestWithParam<int> {};

TEST_P(SncaAgainstRemoval, MatchesRemovingEachNodeOnSmallGraphs) {
#if defined(__SANITIZE_THREAD__)
  // A quadratic oracle on one thread: nothing for the thread sanitizer to
  // see, and minutes under it on a busy machine.
  GTEST_SKIP() << "single-threaded; runs in the plain and address-sanitizer suites";
#endif
  uint64_t firstSeed = 0;
  for (int i = 0; i < GetParam(); i++) firstSeed += static_cast<uint64_t>(REMOVAL_CASES[i].seeds);
  checkAgainst("removing each node", {REMOVAL_CASES[GetParam()]}, dominatortest::naiveDominators, firstSeed);
}

INSTANTIATE_TEST_SUITE_P(DominatorComputerSncaTest, SncaAgainstRemoval,
                         ::testing::Range(0, static_cast<int>(std::size(REMOVAL_CASES))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "nodes" + std::to_string(REMOVAL_CASES[info.param].shape.nodes) + "_" +
                                  std::to_string(info.param);
                         });

TEST(DominatorComputerSncaTest, MatchesIterativeDominatorsOnLargeGraphs) {
  std::vector<OracleCase> cases = {
      {{10000, 3, 10, 30, true}, 4},
      {{100000, 2, 20, 300, true}, 2},
      {{1000000, 3, 50, 400, true}, 1},
  };
  checkAgainst("iterative dominators", cases, dominatortest::iterativeDominators);
}

// A chain 1 -> 2 -> ... -> n-1 from root 1, built straight into a table.
std::vector<int> runChain(int n, std::string* log) {
  std::vector<int> result;
  *log = kpxtest::logAppendedBy([&] {
    RefTable* table = new RefTable("r", n);
    for (int v = 1; v + 1 < n; v++) {
      table->createRefs(v, 1);
      table->setRef(v, v + 1, 0);
    }
    int root = 1;
    BigIntArray64Presized idom("i", n);
    DominatorComputerSnca computer(n, table, &root, 1, &idom);
    result.assign(idom.items, idom.items + n);
  });
  return result;
}

TEST(DominatorComputerSncaTest, ProgressLinesEveryMebiOrdinal) {
  struct Case {
    int n;
    std::vector<std::string> lines;
  } cases[] = {
      {1048576, {}},
      {1048577, {"_dcc: 7: i=1048576 (99%)"}},
      {2500000, {"_dcc: 7: i=1048576 (41%)", "_dcc: 7: i=2097152 (83%)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::string log;
    std::vector<int> result = runChain(c.n, &log);
    std::vector<std::string> progress;
    for (const std::string& text : logTexts(log)) {
      if (text.rfind("_dcc: 7: ", 0) == 0) progress.push_back(text);
    }
    EXPECT_EQ(progress, c.lines);
    EXPECT_EQ(result[1], 0);
    EXPECT_EQ(result[c.n - 1], c.n - 2);
  }
}

// Runs `body` on a thread with the default 8 MiB stack.
void onEightMebibyteStack(std::function<void()> body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 << 20);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(DominatorComputerSncaTest, FiveMillionNodeChainThroughFiles) {
  const int nodes = 5000001;  // objects 1..5,000,001 after the virtual root
  std::string in = dominatortest::scratchFile("chain.in");
  std::string out = dominatortest::scratchFile("chain.out");
  {
    std::vector<int> values;
    values.reserve(2 * static_cast<size_t>(nodes) + 3);
    values.push_back(nodes + 1);
    for (int v = 1; v < nodes; v++) {
      values.push_back(1);
      values.push_back(v + 1);
    }
    values.push_back(0);
    values.push_back(1);
    values.push_back(1);
    dominatortest::writeInts(in, values);
  }
  int code = -1;
  std::string log;
  onEightMebibyteStack([&] { log = kpxtest::logAppendedBy([&] { code = nativesDc(in.c_str(), out.c_str(), "snca", ""); }); });
  EXPECT_EQ(code, 0) << log;
  EXPECT_NE(log.find("] _dcc: 7: i=1048576 (20%)\n"), std::string::npos) << log;
  std::vector<int> result = dominatortest::readInts(out);
  ASSERT_EQ(result.size(), static_cast<size_t>(nodes));
  EXPECT_EQ(result[0], 0);
  int wrong = 0;
  for (int k = 2; k <= nodes; k++) wrong += result[k - 1] != k - 1;
  EXPECT_EQ(wrong, 0);
}

}  // namespace
