// The JVM's own JNI checker (-Xcheck:jni) on a program with hundreds of
// threads, as server owners vet an agent: in each mode, loaded at start or
// by an attach, with periodic captures and threads that end all the time,
// it has nothing to say, on standard output or error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

using testing::HasSubstr;
using testing::Not;

const int HANDLERS = 300;

struct Mode {
  const char* name;
  const char* options;
  bool attach;
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

class JniCheckJvmTest : public testing::TestWithParam<Mode> {};

int snapshotsIn(const std::string& directory) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (entry.path().extension() == ".snp") count++;
  }
  return count;
}

// Polls every 100 ms until the condition holds or the seconds pass.
bool waitFor(const std::function<bool()>& condition, int seconds) {
  for (int i = 0; i < seconds * 10 && !condition(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return condition();
}

TEST_P(JniCheckJvmTest, HundredsOfThreadsGiveTheCheckerNothingToSay) {
  const Mode& mode = GetParam();
  std::string scratch = makeScratch();
  std::string snapshots = scratch + "/snapshots";
  mkdir(snapshots.c_str(), 0700);
  std::string options = std::string(mode.options) + ",periodicperf=1,dir=" + snapshots;
  JvmRun run;
  run.mainClass = "ThreadedServer";
  run.arguments = {std::to_string(HANDLERS)};
  run.jvmArguments = {"-Xcheck:jni"};
  run.scratch = scratch;
  run.withAgent = !mode.attach;
  if (!mode.attach) run.agentOptions = options;
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput("ready", 40));
  if (mode.attach) {
    EXPECT_THAT(attachAgent(process, privateAgentOptions(scratch, options)), HasSubstr("return code: 0"));
  }
  // Two captures with every thread held, and the sampler's ticks between.
  EXPECT_TRUE(waitFor([&] { return snapshotsIn(snapshots) >= 2; }, 40));
  process.writeLine("stop");
  JvmResult result = process.finish();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The checker writes its warnings among the program's lines.
  EXPECT_EQ(result.out, "ready\nhandled requests on " + std::to_string(HANDLERS) + " handlers\n");
  EXPECT_THAT(result.err, Not(HasSubstr("WARNING"))) << result.err;
  EXPECT_THAT(result.log, Not(HasSubstr("exception caught"))) << result.log;
}

INSTANTIATE_TEST_SUITE_P(Modes, JniCheckJvmTest,
                         testing::Values(Mode{"SamplingAtStart", "sampling", false},
                                         Mode{"SamplingAtAttach", "sampling", true},
                                         Mode{"TracingAtStart", "tracing", false},
                                         Mode{"TracingAtAttach", "tracing", true},
                                         Mode{"AllocationsAtStart", "alloceach=1", false},
                                         Mode{"AllocationsAtAttach", "alloceach=1", true}),
                         [](const testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kpxtest
