// Traced calls that end by exceptions, read back from performance
// snapshots: each scenario of the program gets the time the program
// measured for it, in one node under main's; every node holds at least its
// callees' time; the tree holds no more of the program's frames than its
// stack ever did; calls are counted exactly. At start-up and after an
// attach (which has no exception events, and finds main in readLine).
// Exceptions in awkward places leave the program as it was and the counts
// exact.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#include "agent/cpu/tests/jvm/CallTree.h"
#include "agent/cpu/tests/jvm/TracedRun.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

// "NAME N" lines of the program's output that start with the word.
std::map<std::string, int64_t> figures(const std::string& out, const std::string& word) {
  std::map<std::string, int64_t> result;
  std::regex line(word + " (\\S+) (-?[0-9]+)\n");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    result[(*it)[1].str()] = std::stoll((*it)[2].str());
  }
  return result;
}

struct Outcome {
  std::string out;
  std::string log;
  SnapshotTables tables;
};

// Runs Unwinding to its snapshot with tracing from the start or attached.
Outcome runUnwinding(bool attach) {
  TracedRun traced = runTraced("Unwinding", "", attach);
  Outcome outcome;
  outcome.out = traced.out;
  outcome.log = traced.log;
  outcome.tables = SnapshotFile::read(traced.file).tables(1);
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

// The frames of the program's classes (names starting with the prefix) on
// the path.
// Traced calls of the method, in whatever frames.
int64_t callsOf(SnapshotTables& t, const std::string& method) {
  int64_t sum = 0;
  for (auto& [index, row] : t[CPU_PROFILING]) {
    auto pair = t[THREAD_FRAME].find(index);
    if (row.stamp <= 0 || pair == t[THREAD_FRAME].end()) continue;
    if (frameMethod(t, static_cast<int>(pair->second.fields[1])) == method) sum += row.fields[1];
  }
  return sum;
}

int ownFrames(const std::string& path, const std::string& program) {
  int n = startsWith(path, program) ? 1 : 0;
  for (size_t at = path.find("|" + program); at != std::string::npos; at = path.find("|" + program, at + 1)) n++;
  return n;
}

// Every node holds at least the time of its callees (in its thread); a
// failure per node, five at most. The most of the program's own frames on
// one path.
int expectNoNodeBelowItsCallees(SnapshotTables& t, const std::string& program = "Unwinding") {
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
    deepest = std::max(deepest, ownFrames(p, program));
    if (time < callees[key] && below++ < 5) ADD_FAILURE() << p << " " << time << " below its callees' " << callees[key];
  }
  EXPECT_EQ(below, 0);
  return deepest;
}

class UnwindingTest : public testing::TestWithParam<bool> {};

TEST_P(UnwindingTest, CallsEndingByExceptionsAreTimedAsTheProgramMeasuresThem) {
  Outcome run = runUnwinding(GetParam());
  SnapshotTables& t = run.tables;
  std::map<std::string, int64_t> measured = figures(run.out, "scenario");
  ASSERT_EQ(measured.size(), 6u) << run.out;

  // Each scenario: one node under the one that timed it, called once, with
  // the program's time.
  for (const char* name : {"thrown", "rethrown", "inFinally", "parsed", "pool"}) {
    std::string method = std::string("Unwinding.") + name;
    auto rows = rowsWhere(t, [&](const std::string& p) { return innermostIs(p, method); });
    ASSERT_EQ(rows.size(), 1u) << name << "\n" << (rows.size() < 2 ? "" : rows[0].first + "\n" + rows[1].first);
    EXPECT_EQ(rows[0].first, method + "|Unwinding.timed|Unwinding.main|");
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
    EXPECT_EQ(callsOf(t, std::string("Unwinding.") + name), calls[name]) << name;
  }

  // At start-up the exceptions are recorded too: thrown in the innermost
  // descend, caught in thrown, the exits by exception in between passed over.
  if (!GetParam()) {
    int64_t caught = 0;
    for (auto& [index, row] : t[EXCEPTION]) {
      if (row.stamp <= 0 || text(t, row.fields[3]) != "Unwinding$Failure") continue;
      std::string catchPath = path(t, static_cast<int>(row.fields[2]));
      if (catchPath.find("|Unwinding.thrown|") == std::string::npos || row.fields[4] == 0) continue;
      caught += row.fields[4];
      EXPECT_TRUE(innermostIs(path(t, static_cast<int>(row.fields[1])), "Unwinding.descend"))
          << path(t, static_cast<int>(row.fields[1]));
    }
    EXPECT_EQ(caught, 400);
  }

  // No more of the program's frames than its stack had.
  size_t at = run.out.find("max_depth ");
  ASSERT_NE(at, std::string::npos) << run.out;
  EXPECT_LE(expectNoNodeBelowItsCallees(t), std::stoi(run.out.substr(at + 10))) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Starts, UnwindingTest, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "Attached" : "AtStartUp");
});

// The thread that calls System.exit three calls deep: its open frames are
// closed at the exit like every other thread's, each holding at least the
// time the program measured until then and its callees' time.
TEST(UnwindingJvmTest, TheThreadCallingExitHasItsOpenFramesClosedAtTheExit) {
  std::string scratch = makeScratch();
  std::string snapshots = scratch + "/snapshots";
  mkdir(snapshots.c_str(), 0700);
  JvmRun run;
  run.scratch = scratch;
  run.mainClass = "Unwinding";
  run.arguments = {"exit"};
  run.agentOptions = tracingOptions(scratch) + ",onexit=snapshot,dir=" + snapshots;
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
  size_t at = result.out.find("exiting ");
  ASSERT_NE(at, std::string::npos) << result.out;
  int64_t untilExit = std::stoll(result.out.substr(at + 8));
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(snapshots)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  SnapshotTables t = SnapshotFile::read(files[0]).allTables();
  int64_t outer = INT64_MAX;
  for (const char* name : {"Unwinding.exitA", "Unwinding.exitB", "Unwinding.exitC"}) {
    auto rows = rowsWhere(t, [&](const std::string& p) { return innermostIs(p, name); });
    ASSERT_EQ(rows.size(), 1u) << name;
    EXPECT_EQ(rows[0].second->fields[1], 1) << name;
    EXPECT_GE(rows[0].second->fields[0], std::string(name) == "Unwinding.exitA" ? untilExit : 1) << name;
    EXPECT_LE(rows[0].second->fields[0], outer) << name;
    outer = rows[0].second->fields[0];
  }
  expectNoNodeBelowItsCallees(t);
}

// The output of a Rough run without the counts, figures and result lines,
// which differ from run to run, and the agent's notices.
std::string seen(const std::string& out) {
  std::string kept;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (startsWith(line, "calls ") || startsWith(line, "max_depth ") || startsWith(line, "result: ") ||
        line == "no agent" || line == "ready" || startsWith(line, "[Tessaro Java Profiler ") ||
        startsWith(line, "OpenJDK 64-Bit Server VM warning: Sharing is only supported")) {
      continue;
    }
    kept += line + "\n";
  }
  return kept;
}

// The one node of the method that called the recursion, called once, holds
// at least its callees' time, and the recursion's top node under it has
// every round's call and time of its own (each left by the overflow).
// Reads parents only: the recursion is thousands of frames deep.
void expectTopOfRecursionTimed(SnapshotTables& t, const std::string& caller, const std::string& recursive,
                               int64_t calls) {
  std::map<int, const SnapshotRow*> rows;
  for (auto& [index, row] : t[CPU_PROFILING]) {
    auto pair = t[THREAD_FRAME].find(index);
    if (row.stamp > 0 && pair != t[THREAD_FRAME].end()) rows[static_cast<int>(pair->second.fields[1])] = &row;
  }
  std::vector<int> callers;
  for (auto& [frame, row] : rows) {
    if (frameMethod(t, frame) == caller) callers.push_back(frame);
  }
  ASSERT_EQ(callers.size(), 1u) << caller;
  EXPECT_EQ(rows[callers[0]]->fields[1], 1);
  int64_t callees = 0;
  const SnapshotRow* top = nullptr;
  for (auto& [frame, row] : rows) {
    if (parentFrame(t, frame) != callers[0]) continue;
    callees += row->fields[0];
    if (frameMethod(t, frame) == recursive) top = row;
  }
  EXPECT_GE(rows[callers[0]]->fields[0], callees);
  ASSERT_NE(top, nullptr) << recursive;
  // Exits that had no stack left to run close at the catch all the same:
  // no round nests under the one before.
  EXPECT_EQ(top->fields[1], calls);
  EXPECT_GT(top->fields[0], 0);
}

struct RoughCase {
  const char* mode;
  bool attach;
  // The program's counts that the snapshot must match (those of its last
  // tracing period only for restart: none).
  std::vector<std::string> counted;
  // Whether the tree is read whole: after a stack overflow its depth makes
  // paths too slow to read; the top of the recursion is checked instead.
  bool soundTree;
};

void PrintTo(const RoughCase& c, std::ostream* out) { *out << c.mode; }

class RoughTest : public testing::TestWithParam<RoughCase> {};

// A static initializer that throws, a stack overflow, natives that throw,
// snapshots and restarts of tracing while exceptions fly, an attach while
// threads are 200 calls deep: the program sees what it sees without the
// agent, no failure reaches the log, and the counts are the program's.
TEST_P(RoughTest, ExceptionsInAwkwardPlacesChangeNothingForTheProgram) {
  const RoughCase& c = GetParam();
  JvmRun plain;
  plain.withAgent = false;
  plain.mainClass = "Rough";
  plain.arguments = {c.mode, "-"};
  plain.jvmArguments = {std::string("-Drough.native=") + KPX_ROUGH_NATIVE_LIBRARY};
  JvmResult alone = runJvm(plain);
  ASSERT_EQ(alone.exitCode, 0) << alone.out << alone.err;

  std::string scratch = makeScratch();
  std::string file = scratch + "/rough.snp";
  std::string options = tracingOptions(scratch);
  JvmRun run;
  run.withAgent = !c.attach;
  run.agentOptions = options;
  run.scratch = scratch;
  run.mainClass = "Rough";
  run.arguments = {c.mode, file, c.attach ? "wait" : "go"};
  run.jvmArguments = plain.jvmArguments;
  JvmProcess process(run);
  if (c.attach) {
    EXPECT_TRUE(process.waitForOutput("deep", 30));
    std::string output = attachAgent(process, privateAgentOptions(scratch, options));
    EXPECT_NE(output.find("return code: 0"), std::string::npos) << output;
    EXPECT_TRUE(waitFor([&] { return readLogs(scratch + "/log").find(" done, 0 remains") != std::string::npos; }, 40));
    process.writeLine("go");
  }
  JvmResult result = process.finish();
  std::string log = readLogs(scratch + "/log");
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err << log;
  EXPECT_EQ(seen(result.out), seen(alone.out));
  EXPECT_EQ(seen(result.err), seen(alone.err));
  EXPECT_NE(result.out.find("result: null\n"), std::string::npos) << result.out << log;
  EXPECT_EQ(log.find("exception caught"), std::string::npos) << log;

  SnapshotTables t = SnapshotFile::read(file).tables(1);
  std::map<std::string, int64_t> calls = figures(result.out, "calls");
  // An overflow can strike a call after its entry was traced and before the
  // program counted it (where depends on how far the JIT has compiled): one
  // such call per overflow.
  int64_t overflows = 0;
  for (size_t at = 0; (at = result.out.find(": java.lang.StackOverflowError\n", at)) != std::string::npos; at++) {
    overflows++;
  }
  for (const std::string& name : c.counted) {
    int64_t traced = callsOf(t, "Rough." + name);
    EXPECT_GE(traced, calls[name]) << name << "\n" << result.out;
    EXPECT_LE(traced, calls[name] + overflows) << name << "\n" << result.out;
  }
  if (!c.soundTree) {
    expectTopOfRecursionTimed(t, "Rough.overflow", "Rough.recurse", 3);
    return;
  }
  size_t at = result.out.find("max_depth ");
  ASSERT_NE(at, std::string::npos) << result.out;
  int deepest = expectNoNodeBelowItsCallees(t, "Rough");
  EXPECT_LE(deepest, std::stoi(result.out.substr(at + 10))) << result.out;
}

const RoughCase ROUGH_CASES[] = {
    {"clinit", false, {"compute"}, true},
    {"overflow", false, {"recurse"}, false},
    {"native", false, {"callee", "nativeThrow", "nativeCallBack"}, true},
    {"snapshots", false, {"thrower"}, true},
    {"restart", false, {}, true},
    {"deep", true, {}, true},
};

INSTANTIATE_TEST_SUITE_P(Modes, RoughTest, testing::ValuesIn(ROUGH_CASES),
                         [](const testing::TestParamInfo<RoughCase>& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace kpxtest
