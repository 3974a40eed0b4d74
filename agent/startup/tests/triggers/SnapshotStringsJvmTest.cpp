// Every memory snapshot of a program at rest against the JDK's own dump of
// it, with the class-data sharing archive in use: the periodic ones and the
// exit's of an agent started with the JVM, and the periodic ones of an
// agent attached later, under each collector on Java 17 and 25. No String
// is without its characters unless the JDK's dump has such a String too,
// and every entry's name and owner has its text.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "agent/memory/tests/HeapDumpReader.h"
#include "agent/memory/tests/HprofReader.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"
#include "agent/startup/tests/triggers/TriggersTestSupport.h"

namespace kpxtest {
namespace {

struct StringsCase {
  int java;
  std::string collector;
  bool attach;
};

std::string caseName(const StringsCase& c) {
  return jdkAndCollectorName(c.java, c.collector) + (c.attach ? "_attached" : "_from_the_start");
}

void PrintTo(const StringsCase& c, std::ostream* out) { *out << caseName(c); }

// The JDK's Strings whose value is not an array it dumped.
long jdkStringsWithoutCharacters(const HprofFile& jdk) {
  long missing = 0;
  for (const auto& [id, classId] : jdk.instanceClasses) {
    if (jdk.classNameOf(classId) != "java.lang.String") continue;
    if (jdk.primitiveArrays.count(jdk.referenceField(id, "value")) == 0) missing++;
  }
  return missing;
}

class SnapshotStrings : public UnderJdkAndCollector<StringsCase> {};

TEST_P(SnapshotStrings, AreWholeUnlessTheJdksDumpHasThemOtherwise) {
  const StringsCase& c = GetParam();
  std::string dir;
  JvmRun run = runOfCase("Directory", &dir);
  if (c.java == 25) run.jvmArguments.push_back("-XX:+EnableDynamicAgentLoading");
  run.arguments = {"return", "line"};
  run.timeoutSeconds = 55;
  std::string options = "periodicmem=1,dir=" + dir;
  if (c.attach) {
    run.withAgent = false;
  } else {
    run.agentOptions = options + ",onexit=memory";
  }
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput(DIRECTORY_LOADED, 40));
  if (c.attach) {
    std::string said = attachAgent(process, privateAgentOptions(run.scratch, options));
    ASSERT_NE(said.find("return code: 0"), std::string::npos) << said;
  }
  // The captures that began once the program was at rest.
  size_t loading = linesWith(readLogs(run.scratch + "/log"), CAPTURED).size();
  ASSERT_TRUE(waitForLog(run.scratch, CAPTURED, 40, static_cast<int>(loading) + 2));
  std::string hprof = run.scratch + "/jdk.hprof";
  std::string jcmd;
  ASSERT_EQ(jdkHeapDump(process, hprof, &jcmd), 0) << jcmd;
  process.writeLine("end");
  JvmResult result = process.finish();
  ASSERT_FALSE(result.timedOut) << result.log;
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  long jdkMissing = jdkStringsWithoutCharacters(HprofFile::read(hprof));

  std::vector<std::string> captured = linesWith(result.log, CAPTURED);
  ASSERT_GE(captured.size(), loading + 2) << result.log;
  for (size_t i = loading + 1; i < captured.size(); i++) {
    std::string path = namedPath(captured[i], CAPTURED);
    SCOPED_TRACE(path);
    HeapDump dump = HeapDump::read(SnapshotFile::read(path.substr(0, path.find(".snp") + 4)));
    EXPECT_LE(stringsWithoutCharacters(dump), jdkMissing);
    EXPECT_EQ(static_cast<long>(stringsStartingWith(dump, "entry-").size()), DIRECTORY_ENTRIES);
    EXPECT_EQ(stringsStartingWith(dump, "owner-").size(), 977u);
  }
}

std::vector<StringsCase> stringsCases() {
  std::vector<StringsCase> cases;
  for (int java : {17, 25}) {
    for (const char* collector : {"G1", "Parallel", "Serial", "Z"}) cases.push_back({java, collector, false});
    cases.push_back({java, "G1", true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(SnapshotStringsJvmTest, SnapshotStrings, ::testing::ValuesIn(stringsCases()),
                         [](const ::testing::TestParamInfo<StringsCase>& info) { return caseName(info.param); });

}  // namespace
}  // namespace kpxtest
