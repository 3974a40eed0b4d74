// The snapshot analysis natives from Java, in a front end's process: the
// library loaded by System.load, no agent. The Java program prints one line
// per failed check.
#include <gtest/gtest.h>

#include "agent/startup/tests/jvm/JvmHarness.h"

namespace {

TEST(AnalysisNativesJvmTest, FrontEndProcessWithoutAgent) {
  kpxtest::JvmRun run;
  run.withAgent = false;
  run.scratch = kpxtest::makeScratch();
  run.jvmArguments = {"-Xcheck:jni", "-Xmx128m"};
  run.mainClass = "analysis.AnalysisNativesCheck";
  run.arguments = {KPX_AGENT_LIBRARY, run.scratch + "/tmp"};
  kpxtest::JvmResult result = kpxtest::runJvm(run);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("all checks passed"), std::string::npos) << result.out;
  EXPECT_EQ(result.err.find("WARNING in native method"), std::string::npos) << result.err;
  // -Xcheck:jni reports JNI calls made while an array is held.
  EXPECT_EQ(result.out.find("Warning: Calling other JNI functions"), std::string::npos) << result.out;
}

}  // namespace
