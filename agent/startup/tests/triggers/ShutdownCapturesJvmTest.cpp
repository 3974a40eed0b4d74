// A shutdown hook that works for seconds while periodic memory captures
// come due, under each collector on Java 17 and 25: from the start of the
// shutdown no capture starts, each one due says once that it was skipped,
// and the exit snapshot is the only capture of the exit.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "agent/startup/tests/jvm/JvmHarness.h"
#include "agent/startup/tests/triggers/TriggersTestSupport.h"

namespace kpxtest {
namespace {

const std::string SKIPPED = "Snapshot capture skipped: the JVM's exit has begun";

struct HookCase {
  int java;
  std::string collector;
};

std::string caseName(const HookCase& c) { return jdkAndCollectorName(c.java, c.collector); }

void PrintTo(const HookCase& c, std::ostream* out) { *out << caseName(c); }

class ShutdownHook : public UnderJdkAndCollector<HookCase> {};

TEST_P(ShutdownHook, NoCaptureStartsOnceTheShutdownHasBegun) {
  std::string dir;
  JvmRun run = runOfCase("Directory", &dir);
  // Main returns; the program's own hook then works for 5 s.
  run.arguments = {"hook", "line", "5000"};
  run.agentOptions = "periodicmem=2,onexit=memory,dir=" + dir;
  run.timeoutSeconds = 50;
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput(DIRECTORY_LOADED, 40));
  // Right after a capture, the next one is 2 s away: the end comes first.
  ASSERT_TRUE(waitForLog(run.scratch, CAPTURED, 30));
  size_t before = linesWith(readLogs(run.scratch + "/log"), CAPTURED).size();
  process.writeLine("end");
  JvmResult result = process.finish();
  ASSERT_FALSE(result.timedOut) << result.log;
  EXPECT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, DIRECTORY_LOADED);

  // The trigger captures come before VM death, the exit's after it.
  size_t death = result.log.find("vmDeath: 1");
  ASSERT_NE(death, std::string::npos) << result.log;
  std::vector<std::string> triggered = linesWith(result.log.substr(0, death), CAPTURED);
  std::vector<std::string> atExit = linesWith(result.log.substr(death), CAPTURED);
  EXPECT_LE(triggered.size(), before + 1) << result.log;
  EXPECT_EQ(atExit.size(), 1u) << result.log;
  // The hook lasted two periods and more: captures came due and were told
  // skipped, and none started after the first of them.
  size_t firstSkip = result.log.find(SKIPPED);
  ASSERT_NE(firstSkip, std::string::npos) << result.log;
  EXPECT_LT(firstSkip, death);
  EXPECT_EQ(result.log.find("WSN: starting /", firstSkip), result.log.find("WSN: starting /", death)) << result.log;
  EXPECT_EQ(joined(filesIn(dir)), joined(capturedFiles(result.log, dir))) << result.log;
}

INSTANTIATE_TEST_SUITE_P(ShutdownCapturesJvmTest, ShutdownHook,
                         ::testing::Values(HookCase{17, "G1"}, HookCase{17, "Parallel"}, HookCase{17, "Serial"},
                                           HookCase{17, "Z"}, HookCase{17, "Shenandoah"}, HookCase{25, "G1"},
                                           HookCase{25, "Z"}),
                         [](const ::testing::TestParamInfo<HookCase>& info) { return caseName(info.param); });

}  // namespace
}  // namespace kpxtest
