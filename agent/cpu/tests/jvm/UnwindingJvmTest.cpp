// Traced calls that end by exceptions, read back from performance
// snapshots: each scenario of the program gets the time the program
// measured for it, in one node under main; every node holds at least its
// callees' time; the tree holds no more of the program's frames than its
// stack ever did; calls are counted exactly. At start-up and after an
// attach (which has no exception events, and finds main in readLine).
#include <gtest/gtest.h>

#include <time.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <utility>

#include "agent/cpu/tests/jvm/CallTree.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

// Polls every 50 ms until the condition holds or the seconds pass.
bool waitFor(const std::function<bool()>& condition, int seconds) {
  for (int i = 0; i < seconds * 20 && !condition(); i++) {
    struct timespec step = {0, 50000000};
    nanosleep(&step, nullptr);
  }
  return condition();
}

// "NAME N" lines of the program's output that start with the word.
std::map<std::string, int64_t> figures(const std::string& out, const std::string& word) {
  std::map<std::string, int64_t> result;
  std::regex line(word + " (\\S+) (-?[0-9]+)\n");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    result[(*it)[1].str()] = std::stoll((*it)[2].str());
  }
  return result;
}

std::string tracingOptions(const std::string& scratch) {
  std::string settings = scratch + "/tracing.txt";
  FILE* file = fopen(settings.c_str(), "w");
  fputs("walltime=*\nadaptive=false\n", file);
  fclose(file);
  return "tracing,tracing_settings_path=" + settings;
}

struct Outcome {
  std::string out;
  std::string log;
  SnapshotTables tables;
};

// Runs Unwinding to its snapshot with tracing from the start, or attached
// while main waits in readLine (the scenarios start once every class loaded
// before is rewritten).
Outcome runUnwinding(bool attach) {
  std::string scratch = makeScratch();
  std::string file = scratch + "/unwinding.snp";
  std::string options = tracingOptions(scratch);
  JvmRun run;
  run.withAgent = !attach;
  run.agentOptions = options;
  run.scratch = scratch;
  run.mainClass = "Unwinding";
  run.arguments = {file, attach ? "wait" : "go"};
  JvmProcess process(run);
  if (attach) {
    EXPECT_TRUE(process.waitForOutput("ready", 30));
    std::string output = attachAgent(process, privateAgentOptions(scratch, options));
    EXPECT_NE(output.find("return code: 0"), std::string::npos) << output;
    EXPECT_TRUE(waitFor([&] { return readLogs(scratch + "/log").find(" done, 0 remains") != std::string::npos; }, 40))
        << readLogs(scratch + "/log");
    process.writeLine("go");
  }
  JvmResult result = process.finish();
  Outcome outcome;
  outcome.out = result.out;
  outcome.log = readLogs(scratch + "/log");
  EXPECT_EQ(result.exitCode, 0) << result.err << outcome.log;
  EXPECT_NE(result.out.find("result: null\n"), std::string::npos) << result.out << result.err << outcome.log;
  EXPECT_EQ(outcome.log.find("exception caught"), std::string::npos) << outcome.log;
  outcome.tables = SnapshotFile::read(file).tables(1);
  return outcome;
}

// The frames of the rows of a thread's cpu_profiling rows whose path
// passes the test, with their rows.
std::vector<std::pair<std::string, const SnapshotRow*> > rowsWhere(SnapshotTables& t,
                                                                   const std::function<bool(const std::string&)>& test) {
  std::vector<std::pair<std::string, const SnapshotRow*> > found;
  for (auto& [index, row] : t[CPU_PROFILING]) {
    auto pair = t[THREAD_FRAME].find(index);
    if (row.stamp <= 0 || pair == t[THREAD_FRAME].end()) continue;
    std::string p = path(t, static_cast<int>(pair->second.fields[1]));
    if (test(p)) found.push_back({p, &row});
  }
  return found;
}

int ownFrames(const std::string& path) {
  int n = 0;
  for (size_t at = path.find("Unwinding"); at != std::string::npos; at = path.find("|Unwinding", at + 1)) n++;
  return n;
}

class UnwindingTest : public testing::TestWithParam<bool> {};

TEST_P(UnwindingTest, CallsEndingByExceptionsAreTimedAsTheProgramMeasuresThem) {
  Outcome run = runUnwinding(GetParam());
  SnapshotTables& t = run.tables;
  std::map<std::string, int64_t> measured = figures(run.out, "scenario");
  ASSERT_EQ(measured.size(), 6u) << run.out;

  // Each scenario: one node under main, called once, with the program's time.
  for (const char* name : {"thrown", "rethrown", "inFinally", "parsed", "pool"}) {
    std::string method = std::string("Unwinding.") + name;
    auto rows = rowsWhere(t, [&](const std::string& p) { return innermostIs(p, method); });
    ASSERT_EQ(rows.size(), 1u) << name << "\n" << (rows.size() < 2 ? "" : rows[0].first + "\n" + rows[1].first);
    EXPECT_EQ(rows[0].first, method + "|Unwinding.main|");
    EXPECT_EQ(rows[0].second->fields[1], 1) << name;
    EXPECT_NEAR(rows[0].second->fields[0], measured[name], 0.2 * measured[name]) << name << "\n" << run.out;
  }
  // The thread that died of its exception.
  auto doomed = rowsWhere(t, [](const std::string& p) { return startsWith(p, "Unwinding.lambda$dies$"); });
  ASSERT_EQ(doomed.size(), 1u);
  EXPECT_NEAR(doomed[0].second->fields[0], measured["dies"], 0.2 * measured["dies"]) << run.out;

  // Every call counted, once.
  std::map<std::string, int64_t> calls = figures(run.out, "calls");
  for (const char* name : {"descend", "wrapping", "cleaning"}) {
    std::string method = std::string("Unwinding.") + name;
    EXPECT_EQ(sumByPath(t, CPU_PROFILING, 1, [&](const std::string& p) { return innermostIs(p, method); }), calls[name])
        << name;
  }

  // No node below its callees; no more of the program's frames than its
  // stack had.
  std::map<std::pair<int64_t, int>, int64_t> callees;
  std::map<std::pair<int64_t, int>, int64_t> own;
  for (auto& [index, row] : t[CPU_PROFILING]) {
    auto pair = t[THREAD_FRAME].find(index);
    if (row.stamp <= 0 || pair == t[THREAD_FRAME].end()) continue;
    int64_t thread = pair->second.fields[0];
    int frame = static_cast<int>(pair->second.fields[1]);
    own[{thread, frame}] = row.fields[0];
    callees[{thread, parentFrame(t, frame)}] += row.fields[0];
  }
  int deepest = 0;
  int below = 0;
  for (auto& [key, time] : own) {
    std::string p = path(t, key.second);
    deepest = std::max(deepest, ownFrames(p));
    if (time < callees[key] && below++ < 5) ADD_FAILURE() << p << " " << time << " below its callees' " << callees[key];
  }
  EXPECT_EQ(below, 0);
  size_t at = run.out.find("max_depth ");
  ASSERT_NE(at, std::string::npos) << run.out;
  EXPECT_LE(deepest, std::stoi(run.out.substr(at + 10))) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Starts, UnwindingTest, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "Attached" : "AtStartUp");
});

}  // namespace
}  // namespace kpxtest
