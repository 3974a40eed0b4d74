// main's arguments in a memory snapshot while main runs compiled code that
// is past their last use (ReportService), with the agent loaded at the
// JVM's start and attached later: the array holds the program's Strings,
// each with its text. Only an agent loaded at the start makes compiled
// code keep such locals; after an attach the launcher's own reference is
// all that holds the array.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "agent/memory/tests/HeapDumpReader.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

struct LoadCase {
  const char* name;
  bool attach;
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class MainArguments : public ::testing::TestWithParam<LoadCase> {};

TEST_P(MainArguments, KeepTheirStringsWhileMainRuns) {
  const LoadCase& c = GetParam();
  const std::vector<std::string> arguments = {"region=north-east", "shards=12", "nightly"};
  JvmRun run;
  run.scratch = makeScratch();
  run.mainClass = "ReportService";
  run.arguments = arguments;
  run.withAgent = !c.attach;
  std::string snapshot = run.scratch + "/report.snp";
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput("ready\n", 60));
  if (c.attach) {
    std::string attached = attachAgent(process, privateAgentOptions(run.scratch, ""));
    ASSERT_NE(attached.find("return code: 0"), std::string::npos) << attached;
  }
  process.writeLine("snapshot " + snapshot);
  ASSERT_TRUE(process.waitForOutput("result: ", 60));
  process.writeLine("end");
  JvmResult result = process.finish();
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "ready\nresult: null\nsettings 3\n") << result.log;

  HeapDump dump = HeapDump::read(SnapshotFile::read(snapshot));
  int stringArray = dump.classNamed("java.lang.String[]");
  ASSERT_NE(stringArray, 0);
  std::vector<std::vector<std::string> > withTheirLength;
  for (const ObjectDump& o : dump.objects) {
    if (o.tag != 0x22 || o.classId != stringArray || o.length != static_cast<int>(arguments.size())) continue;
    std::vector<std::string> texts;
    for (int i = 0; i < o.length; i++) {
      std::string text = "<null>";
      int element = HeapDump::elementAt(o.block, i);
      if (element != 0 && !dump.stringText(element, &text)) text = "<no text>";
      texts.push_back(text);
    }
    withTheirLength.push_back(texts);
  }
  int found = 0;
  std::string seen;
  for (const std::vector<std::string>& texts : withTheirLength) {
    found += texts == arguments ? 1 : 0;
    seen += " [";
    for (const std::string& text : texts) seen += " " + text;
    seen += " ]";
  }
  EXPECT_EQ(found, 1) << "String[" << arguments.size() << "] arrays:" << seen;
}

INSTANTIATE_TEST_SUITE_P(HeapDumpJvmTest, MainArguments,
                         ::testing::Values(LoadCase{"loaded_at_start", false}, LoadCase{"attached", true}),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kpxtest
