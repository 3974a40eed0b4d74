// The exit of a JVM whose heap is full of live objects: the agent's look for
// object-free events still being posted stops at the first root instead of
// walking the heap. The JVM's own safepoint log names each heap operation;
// the program's last full collection marks its end.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

struct ExitWalkCase {
  const char* name;
  const char* options;
  const char* how;
  bool attach;
};

void PrintTo(const ExitWalkCase& c, std::ostream* out) { *out << c.name; }

int occurrences(const std::string& text, const std::string& part) {
  int found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) found++;
  return found;
}

class ExitHeapWalk : public ::testing::TestWithParam<ExitWalkCase> {};

TEST_P(ExitHeapWalk, NoneThroughTheHeap) {
  const ExitWalkCase& c = GetParam();
  std::string scratch = makeScratch();
  std::string safepointLog = scratch + "/safepoint.log";
  JvmRun run;
  run.scratch = scratch;
  run.mainClass = "LiveAtExit";
  run.jvmArguments = {"-XX:+UseG1GC", "-Xlog:safepoint:file=" + safepointLog};
  run.arguments = {"250000", c.how};
  JvmResult result;
  if (c.attach) {
    run.withAgent = false;
    run.arguments.push_back("wait");
    JvmProcess process(run);
    ASSERT_TRUE(process.waitForOutput("ready", 30));
    EXPECT_NE(attachAgent(process, privateAgentOptions(scratch, c.options)).find("return code: 0"), std::string::npos)
        << c.name;
    process.writeLine("go");
    result = process.finish();
    result.log = readLogs(scratch + "/log");
  } else {
    run.agentOptions = c.options;
    result = runJvm(run);
  }
  ASSERT_FALSE(result.timedOut) << c.name;
  EXPECT_EQ(result.exitCode, 0) << c.name << result.err << result.log;
  EXPECT_EQ(result.out, c.attach ? "ready\ncached 1000000\n" : "cached 1000000\n") << c.name;

  std::string safepoints = readFileText(safepointLog);
  size_t end = safepoints.rfind("\"G1CollectFull\"");
  ASSERT_NE(end, std::string::npos) << c.name << safepoints;
  std::string exit = safepoints.substr(end);
  EXPECT_EQ(occurrences(exit, "\"HeapIterateOperation\""), 0) << c.name << exit;
  // The look itself stays: switching the events off safely depends on it.
  EXPECT_GT(occurrences(exit, "\"HeapWalkOperation\""), 0) << c.name << exit;
}

// No profiling option, so that no exit snapshot adds heap operations of its
// own.
INSTANTIATE_TEST_SUITE_P(
    AllocationJvmTest, ExitHeapWalk,
    ::testing::Values(
        ExitWalkCase{"started_return", "", "return", false}, ExitWalkCase{"started_exit", "", "exit", false},
        ExitWalkCase{"attached_return", "", "return", true}, ExitWalkCase{"attached_exit", "", "exit", true}),
    [](const ::testing::TestParamInfo<ExitWalkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kpxtest
