// A memory snapshot holds the objects the program reaches, whichever
// collector runs and whatever asks for the capture: a cache that evicted
// 399,000 of its 400,000 orders after they grew old shows the 1,000 it
// kept, at exit and when the heap passes its share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/memory/tests/HeapDumpReader.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"
#include "agent/startup/tests/triggers/TriggersTestSupport.h"

namespace kpxtest {
namespace {

class LiveObjects : public ::testing::TestWithParam<const char*> {};

TEST_P(LiveObjects, AMemorySnapshotHoldsExactlyTheKeptObjects) {
  struct Capture {
    const char* option;
    bool byHeapUsage;
  };
  const Capture captures[] = {{"onexit=memory", false}, {"usedmem=50", true}};
  for (const Capture& capture : captures) {
    SCOPED_TRACE(capture.option);
    std::string dir;
    JvmRun run = runWithSnapshotFolder("Churn", &dir);
    run.jvmArguments = {std::string("-XX:+Use") + GetParam() + "GC", "-Xmx64m"};
    run.agentOptions = std::string(capture.option) + ",dir=" + dir;
    std::string expectedOut = "made 400000 kept 1000\n";
    JvmResult result;
    if (capture.byHeapUsage) {
      run.arguments = {"fill"};
      JvmProcess process(run);
      expectedOut += "filled\n";
      EXPECT_TRUE(process.waitForOutput(expectedOut, 50));
      EXPECT_TRUE(waitForLog(run.scratch, "Snapshot captured: ", 50));
      process.writeLine("end");
      result = process.finish();
    } else {
      result = runJvm(run);
    }
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    EXPECT_EQ(result.out, expectedOut);
    std::vector<std::string> captured = linesWith(result.log, "Snapshot captured: ");
    ASSERT_EQ(captured.size(), 1u) << result.log;
    SnapshotFile file = SnapshotFile::read(namedPath(captured[0], "Snapshot captured: "));
    EXPECT_EQ(instancesOf(HeapDump::read(file), "Churn$Order"), 1000);
  }
}

INSTANTIATE_TEST_SUITE_P(LiveObjectsJvmTest, LiveObjects, ::testing::Values("G1", "Parallel", "Z"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The internal option that forbids the agent's collections holds for the
// one before a memory snapshot too: the 399,000 dropped orders are still
// in the heap, and the walk from the roots leaves them out of the dump.
TEST(LiveObjectsJvmTest, WithoutTheAgentsCollectionsTheDroppedObjectsAreLeftOut) {
  std::string dir;
  JvmRun run = runWithSnapshotFolder("Churn", &dir);
  run.jvmArguments = {"-XX:+UseParallelGC", "-Xmx64m"};
  run.agentOptions = "onexit=memory,_no_jvmti_gc,dir=" + dir;
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  std::vector<std::string> captured = linesWith(result.log, "Snapshot captured: ");
  ASSERT_EQ(captured.size(), 1u) << result.log;
  SnapshotFile file = SnapshotFile::read(namedPath(captured[0], "Snapshot captured: "));
  EXPECT_EQ(instancesOf(HeapDump::read(file), "Churn$Order"), 1000);
  std::vector<std::string> leftOut = linesWith(result.log, "objects not reached from the roots left out: ");
  ASSERT_EQ(leftOut.size(), 1u) << result.log;
  EXPECT_GE(std::stol(namedPath(leftOut[0], "left out: ")), 399000L) << leftOut[0];
}

}  // namespace
}  // namespace kpxtest
