// Allocations recorded by a real JVM and read back from a performance
// snapshot: the "alloc_info" counts of the frames "Foo" "<<init>>" under
// makeFoos; and the exit of a JVM whose recorded objects die at its end.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

const int STRING = 0, METHOD = 2, THREAD_FRAME = 3, FRAME = 7, ALLOC_INFO = 10;

std::string text(SnapshotTables& t, int64_t id) {
  auto found = t[STRING].find(static_cast<int>(id));
  return found == t[STRING].end() ? "" : found->second.text;
}

// "Class.method|..." of the frame's path, innermost first.
std::string path(SnapshotTables& t, int frame) {
  std::string result;
  for (int f = frame; f > 0; f = static_cast<int>(t[FRAME][f].fields[0])) {
    auto m = t[METHOD].find(methodOfCodePoint(t, static_cast<int>(t[FRAME][f].fields[1])));
    if (m == t[METHOD].end()) return result + "?";
    result += text(t, m->second.fields[2]) + "." + text(t, m->second.fields[0]) + "|";
  }
  return result;
}

// Objects recorded at "Allocator$Foo.<<init>>" frames under makeFoos.
int64_t fooCount(int count, const std::string& options) {
  std::string file = makeScratch() + "/alloc.snp";
  JvmRun run;
  run.mainClass = "Allocator";
  run.agentOptions = options;
  run.arguments = {std::to_string(count), file};
  JvmResult result = runJvm(run);
  EXPECT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_NE(result.out.find("result: null"), std::string::npos) << result.out << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
  SnapshotTables t = SnapshotFile::read(file).tables(1);
  int64_t sum = 0;
  for (auto& [index, row] : t[ALLOC_INFO]) {
    auto pair = t[THREAD_FRAME].find(index);
    if (row.stamp <= 0 || pair == t[THREAD_FRAME].end()) continue;
    std::string p = path(t, static_cast<int>(pair->second.fields[1]));
    if (p.rfind("Allocator$Foo.<<init>>|", 0) == 0 && p.find("Allocator.makeFoos|") != std::string::npos) {
      sum += row.fields[0];
    }
  }
  return sum;
}

TEST(AllocationJvmTest, InstrumentedSitesRecordEveryFooExactly) {
  EXPECT_EQ(fooCount(10000, "alloceach=1,disable_heap_sampling"), 10000);
}

TEST(AllocationJvmTest, HeapSamplingAtEveryAllocationRecordsNearlyEveryFoo) {
  // JDK 17 does not sample the allocations of a TLAB that existed before the
  // event was enabled, so a few objects may go unrecorded.
  int64_t recorded = fooCount(1000000, "alloceach=1,_heap_sampling_interval=0");
  EXPECT_GE(recorded, 900000);
  EXPECT_LE(recorded, 1000000);
}

// Exact recording tags every object, so the VM has an object-free event
// for each one that dies. A JVM that exited while its service thread was
// still delivering them used to hang for good once a safepoint was asked for,
// and a handler slow for the whole run kept that thread in one batch for
// longer than any wait. One run per case, so that each has the time a loaded
// 2-core machine needs.
struct ExitCase {
  const char* name;
  const char* how;
  bool slowHandler;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class ExactRecordingExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExactRecordingExit, ExitsWhileFreedObjectsAreDelivered) {
  const ExitCase& c = GetParam();
  JvmRun run;
  run.mainClass = "FreedAtExit";
  run.agentOptions = "alloceach=1,disable_heap_sampling";
  run.arguments = {"1000000", c.how};
  if (c.slowHandler) {
    run.environment = {std::string("LD_PRELOAD=") + KPX_INJECTED_FAULT_LIBRARY,
                       "KPX_INJECTED_FAULT=object-free handler is slow", "KPX_INJECTED_FAULT_EVERY_TIME=1"};
  }
  run.timeoutSeconds = 50;
  JvmResult result = runJvm(run);
  EXPECT_FALSE(result.timedOut) << c.name;
  EXPECT_EQ(result.exitCode, 0) << c.name << result.err << result.log;
  EXPECT_NE(result.out.find("allocated 4000000"), std::string::npos) << c.name << result.out;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << c.name << result.log;
}

INSTANTIATE_TEST_SUITE_P(AllocationJvmTest, ExactRecordingExit,
                         ::testing::Values(ExitCase{"return", "return", false}, ExitCase{"exit", "exit", false},
                                           ExitCase{"return_slow_handler", "return", true},
                                           ExitCase{"exit_slow_handler", "exit", true}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kpxtest
