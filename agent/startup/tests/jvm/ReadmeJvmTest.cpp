// The README's command line for profiling a Java program, run as written:
// its agent options exactly, the built library in place of
// build-release/libKPXAgent.so and a test program in place of the user's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

using testing::HasSubstr;

TEST(ReadmeJvmTest, TheDocumentedCommandLineProfilesAProgram) {
  const std::string prefix = "    java -agentpath:build-release/libKPXAgent.so=";
  std::istringstream readme(readFileText(KPX_README));
  std::string line;
  std::string options;
  while (std::getline(readme, line)) {
    if (line.rfind(prefix, 0) == 0) options = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
  }
  ASSERT_EQ(options, "_no_java_version_check,logdir=$PWD/kpx-logs,sessionname=myapp");
  ASSERT_EQ(line.find(" -cp myapp.jar com.example.Main"), std::string::npos) << "the line is the last one read";

  JvmRun run;
  run.scratch = makeScratch();
  run.workingDirectory = run.scratch;
  run.rawAgentOptions = true;
  // What the shell makes of $PWD there.
  run.agentOptions = options.replace(options.find("$PWD"), 4, run.scratch);
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "Hello\n");
  EXPECT_THAT(result.err,
              HasSubstr("[Tessaro Java Profiler 2019.8-b126] Log file: " + run.scratch + "/kpx-logs/myapp-"));
  std::string log = readLogs(run.scratch + "/kpx-logs");
  EXPECT_THAT(log, HasSubstr("vmDeath: OK"));
}

}  // namespace
}  // namespace kpxtest
