// Loading the agent into a running JVM with jcmd: the attach steps, a second
// attach, and refusals handed back as the attach result while the program
// runs on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

using testing::HasSubstr;

std::string privateOptions(const std::string& scratch) {
  return "logdir=" + scratch + "/log,tmpdir=" + scratch + "/tmp";
}

JvmRun waiterWithoutAgent() {
  JvmRun run;
  run.withAgent = false;
  run.mainClass = "Waiter";
  run.jvmArguments = {"-Xcheck:jni"};
  return run;
}

TEST(AttachJvmTest, AttachRunsTheAttachStepsAndASecondAttachFindsTheAgentLoaded) {
  JvmProcess process(waiterWithoutAgent());
  ASSERT_TRUE(process.waitForOutput("ready", 30));
  JvmRun probe;
  std::string scratch = makeScratch();
  std::string options = "_no_java_version_check," + privateOptions(scratch);

  EXPECT_THAT(attachAgent(process, options), HasSubstr("return code: 0"));
  EXPECT_THAT(attachAgent(process, options), HasSubstr("return code: 0"));
  process.writeLine("go");
  JvmResult result = process.finish();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "ready\ndone\n");
  EXPECT_EQ(result.err.find("WARNING"), std::string::npos) << result.err;

  std::string log = readLogs(scratch + "/log");
  std::string missing;
  EXPECT_TRUE(containsInOrder(
      log,
      {"Agent_OnAttach: orig_options=", "asynchronous sampling: available", "on_attach: 1", "load all method IDs...",
       "on_attach: 2", "agentStart: OK", "agentInit: OK", "on_attach: 3", "on_attach: 4", "on_attach: 5",
       "on_attach: 6", "on_attach: OK", "Agent_OnAttach: orig_options=", "Agent already loaded"},
      &missing))
      << missing << "\n"
      << log;
  EXPECT_EQ(log.find("Retransform early class"), std::string::npos);
}

TEST(AttachJvmTest, RefusedAttachesReturnTheirCodesAndTheProgramRunsOn) {
  struct Case {
    const char* name;
    std::string options;
    const char* code;
  };
  JvmProcess process(waiterWithoutAgent());
  ASSERT_TRUE(process.waitForOutput("ready", 30));
  std::string scratch = makeScratch();
  const Case cases[] = {
      {"version check", privateOptions(scratch), "return code: 16"},
      {"conflicting modes", "_no_java_version_check," + privateOptions(scratch) + ",tracing,sampling",
       "return code: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(attachAgent(process, c.options), HasSubstr(c.code));
  }
  // The refusals disposed of their environments: a valid attach still works.
  EXPECT_THAT(attachAgent(process, "_no_java_version_check," + privateOptions(scratch)), HasSubstr("return code: 0"));
  process.writeLine("go");
  JvmResult result = process.finish();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::string missing;
  EXPECT_TRUE(containsInOrder(result.out,
                              {"ready\n",
                               "Cannot start: invalid option: 'tracing' cannot be used in combination with "
                               "'sampling'\n",
                               "done\n"},
                              &missing))
      << result.out;
  EXPECT_THAT(result.err, HasSubstr("Cannot start: Java version "));
}

}  // namespace
}  // namespace kpxtest
