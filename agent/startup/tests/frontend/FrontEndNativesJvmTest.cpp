// The front end's natives from Java: a front end's process (the library
// loaded by System.load, no agent) and a profiled JVM calling the same
// natives with the agent running. The Java programs check the answers and
// print one line per failed check.
#include <gtest/gtest.h>

#include "agent/startup/tests/jvm/JvmHarness.h"

namespace {

using kpxtest::JvmResult;
using kpxtest::JvmRun;

TEST(FrontEndNativesJvmTest, FrontEndProcessWithoutAgent) {
  JvmRun run;
  run.withAgent = false;
  run.jvmArguments = {"-Xcheck:jni", "-Xmx64m"};
  run.mainClass = "frontend.NativesEndToEnd";
  run.arguments = {KPX_AGENT_LIBRARY, KPX_MARKER_HELPER, KPX_TEST_CLASSES};
  JvmResult result = kpxtest::runJvm(run);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("all checks passed"), std::string::npos) << result.out;
  // The runtime's console natives write to the process's own streams.
  EXPECT_NE(result.out.find("kpx-stdout"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("kpx-stderr"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("WARNING in native method"), std::string::npos) << result.err;
}

TEST(FrontEndNativesJvmTest, ProfiledJvmWithTheAgent) {
  JvmRun run;
  run.agentOptions = "_socket_timeout_ms=1234,_no_http";
  run.jvmArguments = {"-Xcheck:jni", "-Xmx64m"};
  run.mainClass = "frontend.AgentRunChecks";
  run.arguments = {KPX_AGENT_LIBRARY};
  JvmResult result = kpxtest::runJvm(run);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("all checks passed"), std::string::npos) << result.out;
  EXPECT_EQ(result.log.find("error at "), std::string::npos) << result.log;
  EXPECT_EQ(result.err.find("WARNING in native method"), std::string::npos) << result.err;
}

}  // namespace
