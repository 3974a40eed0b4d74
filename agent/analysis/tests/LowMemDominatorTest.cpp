// The low-memory computation: its temporary files (names, content, mode,
// exclusive creation, removal on every way out), its log, and its output
// against the in-memory computation on the oracle generator's graphs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "DominatorGraphs.h"
#include "LogLines.h"
#include "agent/foundation/tests/LogCapture.h"
#include "analysis/DominatorComputerSnca.h"
#include "analysis/DominatorComputerSnca_LowMem.h"
#include "analysis/DominatorFiles.h"
#include "analysis/Dominators.h"

namespace {

using dominatortest::Graph;
using dominatortest::Shape;

// A new empty directory under this program's scratch directory.
std::string freshDirectory(const std::string& name) {
  static int counter = 0;
  std::string path = dominatortest::scratchFile(name + "-" + std::to_string(++counter));
  std::filesystem::create_directories(path);
  return path;
}

std::vector<std::string> entries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().string());
  return names;
}

Graph example() {
  Graph g;
  g.n = 5;
  g.refs = {{}, {2, 3}, {4}, {4}, {}};
  g.roots = {1};
  return g;
}

std::vector<int> runLowMem(const Graph& g, const std::string& input, const std::string& temp, std::string* log) {
  BigIntArray64Presized result("i", g.n);
  *log = kpxtest::logAppendedBy([&] {
    DominatorComputerSnca_LowMem computer(input.c_str(), g.n, dominatortest::toRefTable(g), g.roots.data(),
                                          static_cast<int>(g.roots.size()), &result, temp.c_str());
  });
  return std::vector<int>(result.items, result.items + g.n);
}

TEST(LowMemDominatorTest, ExampleNamesWritesAndRemovesItsFiles) {
  Graph g = example();
  std::string input = dominatortest::scratchFile("example.in");
  dominatortest::writeInputFile(input, g);
  std::string temp = freshDirectory("example");
  std::string log;
  EXPECT_EQ(runLowMem(g, input, temp, &log), (std::vector<int>{0, 0, 1, 1, 1}));
  EXPECT_TRUE(entries(temp).empty());

  std::vector<std::string> opened;
  for (const std::string& text : logtest::logTexts(log)) {
    if (text.rfind("File opened for writing: ", 0) == 0) opened.push_back(text.substr(25));
  }
  ASSERT_EQ(opened.size(), 3u) << log;
  std::string prefix = temp + "/kpxtmp_" + std::to_string(getpid()) + "_";
  const char* suffixes[] = {"_parent.tmp", "_node2ordinal.tmp", "_brt.tmp"};
  std::string base = opened[0].substr(0, opened[0].size() - 11);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(opened[i].rfind(prefix, 0), 0u) << opened[i];
    EXPECT_EQ(opened[i], base + suffixes[i]);
  }
  std::string ns = base.substr(prefix.size());
  EXPECT_FALSE(ns.empty());
  EXPECT_EQ(ns.find_first_not_of("0123456789"), std::string::npos) << ns;

  std::vector<std::string> steps;
  for (const logtest::LogLine& line : logtest::logLines(log)) {
    if (line.text.rfind("_dcc: ", 0) == 0) {
      steps.push_back(line.text);
      EXPECT_TRUE(line.withStats) << line.text;
    }
  }
  std::vector<std::string> expected = {"_dcc: enter: N=5",
                                       "_dcc: dfsd: 1 begin",
                                       "_dcc: dfsd: 2 begin",
                                       "_dcc: dfsd: 3 begin",
                                       "_dcc: dfsd: 4 begin",
                                       "_dcc: dfsd: 4 end",
                                       "_dcc: dfsd: 3 end",
                                       "_dcc: dfsd: 2 end",
                                       "_dcc: dfsd: 1 end",
                                       "_dcc: 1: n=5",
                                       "_dcc: 2",
                                       "_dcc: 3",
                                       "_dcc: brt: 1",
                                       "_dcc: brt: 2",
                                       "_dcc: brt: 3",
                                       "_dcc: brt: 4",
                                       "_dcc: 4",
                                       "_dcc: 5",
                                       "_dcc: 6: stack size (bytes): 4104",
                                       "_dcc: 7",
                                       "_dcc: 8",
                                       "_dcc: exit"};
  EXPECT_EQ(steps, expected) << log;
}

// The temporary files of the example, taken apart step by step.
TEST(LowMemDominatorTest, ExampleFileContents) {
  Graph g = example();
  std::string input = dominatortest::scratchFile("parts.in");
  dominatortest::writeInputFile(input, g);
  std::string temp = freshDirectory("parts");
  BigIntArray64Presized unused("i", g.n);
  DominatorComputerSnca_LowMem computer(input.c_str(), g.n, dominatortest::toRefTable(g), g.roots.data(), 1, &unused,
                                        temp.c_str());
  BigIntArray64Presized ordinals("o", g.n);
  std::string parent = temp + "/p.tmp", node2ordinal = temp + "/n.tmp", brt = temp + "/b.tmp";
  RefTable* table = dominatortest::toRefTable(g);
  EXPECT_EQ(computer.depthFirstSearchDom(table, ordinals, parent.c_str()), 5);
  delete table;
  EXPECT_EQ(dominatortest::readInts(parent), (std::vector<int>{0, 0, 1, 2, 1}));
  dominatortest::writeInts(node2ordinal, std::vector<int>(ordinals.items, ordinals.items + 5));
  EXPECT_EQ(dominatortest::readInts(node2ordinal), (std::vector<int>{0, 1, 2, 4, 3}));
  computer.computeBRT(input.c_str(), brt.c_str(), node2ordinal.c_str(), ordinals);
  EXPECT_EQ(dominatortest::readInts(brt), (std::vector<int>{1, 1, 2, 4, 2, 1, 1, 1, 0}));
  struct stat status;
  ASSERT_EQ(stat(parent.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(brt.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(LowMemDominatorTest, WriterCreatesOnlyNewFiles) {
  std::string directory = freshDirectory("exclusive");
  std::string existing = directory + "/existing";
  { std::ofstream(existing) << "keep"; }
  std::string link = directory + "/link";
  ASSERT_EQ(symlink((directory + "/target").c_str(), link.c_str()), 0);
  for (const std::string& path : {existing, link}) {
    SCOPED_TRACE(path);
    EXPECT_AGENT_FAILURE(FileWriterHolder(path.c_str()), "Failed to open file for writing: " + path);
  }
  std::ifstream kept(existing);
  std::string content((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");
  EXPECT_FALSE(std::filesystem::exists(directory + "/target"));
  EXPECT_AGENT_FAILURE(FileReaderHolder((directory + "/none").c_str()),
                       "Failed to open file for reading: " + directory + "/none");
}

// A write past the file size limit fails; close() reports it and the
// destructor alone stays silent. In a child, since the limit is per process.
TEST(LowMemDominatorTest, WriteErrorIsReportedByCloseOnly) {
  std::string directory = freshDirectory("limit");
  auto fill = [&](const char* name, bool closeIt) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {65536, 65536};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      FileWriterHolder holder((directory + "/" + name).c_str());
      for (int i = 0; i < 1000000; i++) holder.writeInt(i);
      if (closeIt) holder.close();
    } catch (const KPXRuntimeException&) {
      _exit(3);
    }
    _exit(0);
  };
  EXPECT_EXIT(fill("closed", true), testing::ExitedWithCode(3), "");
  EXPECT_EXIT(fill("dropped", false), testing::ExitedWithCode(0), "");
}

TEST(LowMemDominatorTest, FailuresLeaveNoFiles) {
  Graph reachable = example();
  Graph unreachable{4, {{}, {2}, {}, {1}}, {1}};
  struct Case {
    const char* what;
    Graph graph;
    bool otherInput;  // an input file whose node count differs
    bool missingTemp;
    const char* report;
  } cases[] = {
      {"unreachable node", unreachable, false, false, "assertion failed"},
      {"input of another graph", reachable, true, false, "assertion failed"},
      {"missing temporary directory", reachable, false, true, "Failed to open file for writing: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string input = dominatortest::scratchFile("failing.in");
    Graph written = c.graph;
    if (c.otherInput) written = Graph{3, {{}, {2}, {}}, {1}};
    dominatortest::writeInputFile(input, written);
    std::string temp = freshDirectory("failing");
    std::string used = c.missingTemp ? temp + "/missing" : temp;
    BigIntArray64Presized result("i", c.graph.n);
    // The table goes with the failure (AddressSanitizer shows a leak).
    std::string report = kpxtest::failureReport([&] {
      DominatorComputerSnca_LowMem computer(input.c_str(), c.graph.n, dominatortest::toRefTable(c.graph),
                                            c.graph.roots.data(), 1, &result, used.c_str());
    });
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
    if (c.missingTemp) {
      EXPECT_NE(report.find(used + "/kpxtmp_"), std::string::npos) << report;
    }
    EXPECT_TRUE(entries(temp).empty());
  }
}

TEST(LowMemDominatorTest, SameBytesAsInMemoryOnOracleGraphs) {
  struct Case {
    Shape shape;
    int seeds;
  } cases[] = {
      {{2, 1, 0, 1, false}, 3},     {{3, 2, 0, 1, false}, 10},      {{10, 1, 0, 2, false}, 30},
      {{40, 3, 0, 3, false}, 20},   {{200, 1, 2, 5, false}, 10},    {{300, 4, 3, 1, false}, 5},
      {{2000, 2, 4, 12, false}, 3}, {{10000, 3, 10, 30, false}, 2}, {{200000, 2, 20, 300, false}, 1},
  };
  uint64_t seed = 0;
  std::string temp = freshDirectory("oracle");
  for (const Case& c : cases) {
    for (int s = 0; s < c.seeds; s++) {
      seed++;
      uint64_t graphSeed = seed * 104729 + static_cast<uint64_t>(c.shape.nodes);
      Graph g = dominatortest::generate(graphSeed, c.shape);
      ASSERT_TRUE(dominatortest::allReachable(g));
      std::string in = dominatortest::scratchFile("same.in");
      dominatortest::writeInputFile(in, g);
      std::string sncaOut = dominatortest::scratchFile("same.snca"), lowOut = dominatortest::scratchFile("same.low");
      ASSERT_EQ(dcImpl(in.c_str(), sncaOut.c_str(), "snca", ""), 0);
      ASSERT_EQ(dcImpl(in.c_str(), lowOut.c_str(), "low_mem", temp.c_str()), 0);
      std::vector<int> a = dominatortest::readInts(sncaOut), b = dominatortest::readInts(lowOut);
      ASSERT_EQ(a.size(), static_cast<size_t>(g.n - 1));
      ASSERT_EQ(dominatortest::firstDifference(a, b), -1) << "seed " << graphSeed;
      ASSERT_TRUE(entries(temp).empty()) << "seed " << graphSeed;
    }
  }
}

}  // namespace
