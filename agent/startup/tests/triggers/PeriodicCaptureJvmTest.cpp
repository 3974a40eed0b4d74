// Periodic captures across a JVM stopped for several periods (a frozen
// container, a suspended laptop): the missed periods are skipped, each
// capture comes a whole period after the last one ended, and an exit that
// came during the stop waits for no more than the capture in flight.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/startup/tests/jvm/JvmHarness.h"
#include "agent/startup/tests/triggers/TriggersTestSupport.h"

namespace kpxtest {
namespace {


// The uptime in ms of every capture line of the log, in order.
std::vector<long> captureTimes(const std::string& log) {
  std::vector<long> times;
  const std::regex line(R"(^\S+ (\d+)\.(\d{3}): )");
  for (const std::string& text : linesWith(log, CAPTURED)) {
    std::smatch match;
    if (std::regex_search(text, match, line)) times.push_back(std::stol(match[1]) * 1000 + std::stol(match[2]));
  }
  return times;
}

TEST(PeriodicCaptureJvmTest, AStopOfSeveralPeriodsGivesOneCaptureAtTheResume) {
  struct Case {
    const char* name;
    const char* option;
    int period;
    const char* program;
    std::vector<std::string> arguments;
    std::string ready;  // standard output once it runs, before "done"
    bool endDuringStop;  // the program's life ends while the JVM is stopped
  };
  // Memory captures hold the program's threads while they write: back to
  // back, they would hold its exit as well.
  const Case cases[] = {
      {"runs on", "periodicperf=1", 1, "Holder", {}, "waiting\n", false},
      {"ended during the stop", "periodicmem=1", 1, "Churn", {"fill"}, "made 400000 kept 1000\nfilled\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir;
    JvmRun run = runWithSnapshotFolder(c.program, &dir);
    run.arguments = c.arguments;
    run.jvmArguments = {"-Xmx64m"};
    run.agentOptions = std::string(c.option) + ",dir=" + dir;
    JvmProcess process(run);
    ASSERT_TRUE(process.waitForOutput(c.ready, 30));
    ASSERT_TRUE(waitForLog(run.scratch, CAPTURED, 30));

    ASSERT_EQ(kill(process.pid(), SIGSTOP), 0);
    ASSERT_TRUE(waitForState(process.pid(), 'T', 10));
    size_t before = captureTimes(readLogs(run.scratch + "/log")).size();
    if (c.endDuringStop) process.writeLine("end");
    // The stop itself is the case: five periods missed.
    std::this_thread::sleep_for(std::chrono::seconds(5 * c.period));
    ASSERT_EQ(kill(process.pid(), SIGCONT), 0);
    if (!c.endDuringStop) {
      // The capture at the resume and the one a period after it.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (captureTimes(readLogs(run.scratch + "/log")).size() < before + 2 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      process.writeLine("end");
    }
    JvmResult result = process.finish();
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    EXPECT_EQ(result.out.substr(0, c.ready.size()), c.ready);

    std::vector<long> times = captureTimes(result.log);
    if (c.endDuringStop) {
      EXPECT_LE(times.size(), before + 1) << result.log;
    } else {
      EXPECT_GE(times.size(), before + 2) << result.log;
    }
    // Each capture a whole period after the one before ended.
    for (size_t i = 1; i < times.size(); i++) {
      EXPECT_GE(times[i] - times[i - 1], c.period * 1000L - 10) << "capture " << i << "\n" << result.log;
    }
  }
}

}  // namespace
}  // namespace kpxtest
