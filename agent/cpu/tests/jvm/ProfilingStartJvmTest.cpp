// What a start of tracing, call counting or allocation recording reaches,
// read back from performance snapshots: code of a class loaded before the
// agent attached, and the frames still open on the capturing thread's stack
// (each counted once over two snapshots); and every call that many threads
// make at once, also while a snapshot is captured.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>

#include "agent/cpu/tests/jvm/CallTree.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

// Traced invocations of the method.
int64_t traced(SnapshotTables& t, const std::string& method) {
  return sumByPath(t, CPU_PROFILING, 1, [&](const std::string& p) { return innermostIs(p, method); });
}

// The call_count row of the method (rows are indexed by method).
int64_t counted(SnapshotTables& t, const std::string& method) {
  int64_t sum = 0;
  for (auto& [index, row] : t[CALL_COUNT]) {
    if (row.stamp > 0 && methodName(t, index) == method) sum += row.fields[0];
  }
  return sum;
}

// Payloads recorded at their site in the method.
int64_t recordedPayloads(SnapshotTables& t, const std::string& method) {
  // The site's line is an own-line frame between the two.
  return sumByPath(t, ALLOC_INFO, 0, [&](const std::string& p) {
    return startsWith(p, "Attached$Payload.<<init>>|") && p.find("|" + method + "|") != std::string::npos;
  });
}

// Four pool tasks each call Worker.exact this often after the "go" line.
const int EXACT_CALLS = 5000;

struct ModeCase {
  const char* name;
  const char* options;
  const char* started;
  int64_t (*count)(SnapshotTables&, const std::string&);
  // Counts calls, so the interface methods Worker.exact calls too.
  bool countsCalls;
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

// Adaptive tracing would stop tracing a short method called this often.
std::string modeOptions(const ModeCase& c, const std::string& scratch) {
  std::string options = c.options;
  if (options != "tracing") return options;
  std::string settings = scratch + "/tracing.txt";
  FILE* file = fopen(settings.c_str(), "w");
  fputs("walltime=*\nadaptive=false\n", file);
  fclose(file);
  return options + ",tracing_settings_path=" + settings;
}

const ModeCase MODES[] = {
    {"Tracing", "tracing", "CPU tracing started", traced, true},
    {"CallCounting", "call_counting", "Call counting started", counted, true},
    {"Allocations", "alloceach=1,disable_heap_sampling", "Allocation recording started (exact stacks)",
     recordedPayloads, false},
};

// Runs the program to its snapshot: the agent from the start or attached
// once "ready" is out, then one "go" line.
SnapshotTables runAttached(const ModeCase& c, bool attach, std::string* log) {
  std::string scratch = makeScratch();
  std::string file = scratch + "/attached.snp";
  std::string options = modeOptions(c, scratch);
  JvmRun run;
  run.withAgent = !attach;
  run.agentOptions = options;
  run.scratch = scratch;
  run.mainClass = "Attached";
  run.arguments = {"attached", file, std::to_string(EXACT_CALLS)};
  run.jvmArguments = {"-Xcheck:jni"};
  JvmProcess process(run);
  EXPECT_TRUE(process.waitForOutput("ready", 30));
  if (attach) {
    std::string output = attachAgent(process, privateAgentOptions(scratch, options));
    EXPECT_NE(output.find("return code: 0"), std::string::npos) << output;
  }
  process.writeLine("go");
  EXPECT_TRUE(process.waitForOutput("done", 50));
  JvmResult result = process.finish();
  *log = readLogs(scratch + "/log");
  EXPECT_EQ(result.exitCode, 0) << result.err << *log;
  // Nothing between the lines either: -Xcheck:jni writes its warnings to
  // standard output, and every loaded class is a local reference at once.
  EXPECT_EQ(result.out.rfind("ready\ndone\n", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("result: null\n"), std::string::npos) << result.out << *log;
  EXPECT_NE(log->find(c.started), std::string::npos) << *log;
  EXPECT_EQ(log->find("exception caught"), std::string::npos) << *log;
  // None of these modes samples.
  EXPECT_EQ(log->find("starting sampling"), std::string::npos) << *log;
  return SnapshotFile::read(file).tables(1);
}

// Worker.step runs on a pool thread and on short-lived threads during the
// attach and Worker.exact only after it, on pool threads and a new one, all
// loaded before: an attach records them as a start-up run does, every call
// of Worker.exact counted, and of the interface methods it calls (a default
// and a static one). One case per mode and start.
class RecordingStartTest : public testing::TestWithParam<std::tuple<ModeCase, bool> > {};

TEST_P(RecordingStartTest, RecordsEveryCallOfClassesLoadedBefore) {
  const auto& [c, attach] = GetParam();
  std::string log;
  SnapshotTables t = runAttached(c, attach, &log);
  if (attach) {
    EXPECT_NE(log.find(" (loaded before agent attached)\n"), std::string::npos) << log;
  }
  EXPECT_GT(c.count(t, "Attached$Worker.step"), 0) << log;
  // A start-up run also sees the one call made before "ready".
  EXPECT_EQ(c.count(t, "Attached$Worker.exact"), 4 * EXACT_CALLS + (attach ? 0 : 1)) << log;
  if (!c.countsCalls) return;
  for (const char* method : {"Attached$Discount.apply", "Attached$Discount.round"}) {
    EXPECT_EQ(c.count(t, method), 4 * EXACT_CALLS + (attach ? 0 : 1)) << method << "\n" << log;
  }
}

INSTANTIATE_TEST_SUITE_P(ModesAndStarts, RecordingStartTest, testing::Combine(testing::ValuesIn(MODES), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<ModeCase, bool> >& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Attached" : "AtStartUp");
                         });

struct CrowdCase {
  const char* name;
  const char* options;
  int threads;
  int calls;
};

void PrintTo(const CrowdCase& c, std::ostream* out) { *out << c.name; }

class CallCountingTest : public testing::TestWithParam<CrowdCase> {};

// A pool's threads, more of them than counter stripes, call a three-method
// chain at the same time and go on calling while a snapshot is captured:
// the last snapshot counts every call the program made, and the one taken
// meanwhile at least the calls made before it and at most all of them.
TEST_P(CallCountingTest, EveryCallOfManyThreadsAtOnceCounts) {
  const CrowdCase& c = GetParam();
  std::string scratch = makeScratch();
  std::string file = scratch + "/crowd.snp";
  JvmRun run;
  run.scratch = scratch;
  run.mainClass = "Attached";
  run.agentOptions = c.options;
  run.arguments = {"crowd", file, std::to_string(c.threads), std::to_string(c.calls)};
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
  ASSERT_EQ(result.out.rfind("mid result: null\ncalls ", 0), 0u) << result.out << result.log;
  int64_t calls = std::stoll(result.out.substr(result.out.find("calls ") + 6));
  ASSERT_NE(result.out.find("\nresult: null\n"), std::string::npos) << result.out << result.log;
  SnapshotTables last = SnapshotFile::read(file).tables(1);
  SnapshotTables meanwhile = SnapshotFile::read(file + ".mid").tables(1);
  for (const char* method : {"Attached$Worker.exact", "Attached$Discount.apply", "Attached$Discount.round"}) {
    EXPECT_EQ(counted(last, method), calls) << method;
    EXPECT_GE(counted(meanwhile, method), static_cast<int64_t>(c.threads) * (c.calls / 2)) << method;
    EXPECT_LE(counted(meanwhile, method), calls) << method;
  }
}

INSTANTIATE_TEST_SUITE_P(Stripes, CallCountingTest,
                         testing::Values(CrowdCase{"EightStripes", "call_counting", 64, 12000},
                                         CrowdCase{"FourStripes", "call_counting,_cf4", 64, 20000}),
                         [](const testing::TestParamInfo<CrowdCase>& info) { return std::string(info.param.name); });

// main is open in both snapshots: it is counted once, has its time so far,
// and the second snapshot adds at most the time between the two.
TEST(ProfilingStartJvmTest, SnapshotsCountOpenFramesOnceWithTheirTimeSoFar) {
  std::string scratch = makeScratch();
  JvmRun run;
  run.mainClass = "Attached";
  run.agentOptions = "tracing";
  run.arguments = {"inmain", scratch + "/first.snp", scratch + "/second.snp"};
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  ASSERT_NE(result.out.find("first result: null"), std::string::npos) << result.out << result.log;
  ASSERT_NE(result.out.find("second result: null"), std::string::npos) << result.out << result.log;
  size_t at = result.out.find("between_ns=");
  ASSERT_NE(at, std::string::npos) << result.out;
  int64_t between = std::stoll(result.out.substr(at + 11));
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;

  auto isMain = [](const std::string& p) { return p == "Attached.main|"; };
  SnapshotTables first = SnapshotFile::read(scratch + "/first.snp").tables(1);
  SnapshotTables second = SnapshotFile::read(scratch + "/second.snp").tables(1);
  EXPECT_EQ(sumByPath(first, CPU_PROFILING, 1, isMain), 1);
  EXPECT_EQ(sumByPath(second, CPU_PROFILING, 1, isMain), 1);
  int64_t timeFirst = sumByPath(first, CPU_PROFILING, 0, isMain);
  int64_t timeSecond = sumByPath(second, CPU_PROFILING, 0, isMain);
  // main spent 300 ms of CPU time before the first capture.
  EXPECT_GE(timeFirst, 300000000L);
  EXPECT_GE(timeSecond, timeFirst);
  EXPECT_LE(timeSecond, timeFirst + between);
}

}  // namespace
}  // namespace kpxtest
