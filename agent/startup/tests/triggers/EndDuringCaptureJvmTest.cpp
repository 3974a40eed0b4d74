// A program whose end meets a memory capture, under each collector: the
// ends fall at many points of periodic and timed captures, and every way
// of ending (main returns, System.exit in a worker, an uncaught exception,
// SIGTERM) ends the program with its own status, no hang, and only whole
// snapshots. The exit snapshot is written and holds every String with its
// characters, as the JDK's own dump does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "agent/memory/tests/HeapDumpReader.h"
#include "agent/memory/tests/HprofReader.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"
#include "agent/startup/tests/triggers/TriggersTestSupport.h"

namespace kpxtest {
namespace {

const std::string CAPTURED = "Snapshot captured: ";
const std::string LOADED = "loaded 100000 owners 977\n";
const long ENTRIES = 100000;

struct EndCase {
  std::string name;
  std::string collector;  // the part of -XX:+Use<collector>GC
  std::string options;    // "timer" adds a timed memory capture
  std::string way;
  int endMs;
  int exitCode;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

bool collectorPresent(const std::string& collector) {
  std::string output;
  return runTool({KPX_JAVA, "-XX:+Use" + collector + "GC", "-version"}, &output) == 0;
}

// The Strings of the dump whose value array is not in it.
long stringsWithoutCharacters(const HeapDump& dump) {
  int stringClass = dump.classNamed("java.lang.String");
  long missing = 0;
  for (const ObjectDump& object : dump.objects) {
    if (object.tag != 0x21 || object.classId != stringClass) continue;
    const ObjectDump* value = dump.object(static_cast<int>(dump.field(object, "value")));
    if (value == nullptr || value->tag != 0x23) missing++;
  }
  return missing;
}

class EndDuringCapture : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndDuringCapture, EndsWithItsStatusAndLeavesOnlyWholeSnapshots) {
  const EndCase& c = GetParam();
  if (!collectorPresent(c.collector)) GTEST_SKIP() << c.collector << " not offered by this JDK";
  std::string dir;
  JvmRun run = runWithSnapshotFolder("Directory", &dir);
  run.jvmArguments = {"-XX:+Use" + c.collector + "GC", "-Xshare:off", "-Xmx256m"};
  run.arguments = {c.way, std::to_string(c.endMs)};
  run.timeoutSeconds = 50;
  run.agentOptions = "dir=" + dir;
  bool exitSnapshot = c.options == "timer";
  if (exitSnapshot) {
    writeFile(run.scratch + "/triggers.txt", "TimerListener delay=1s\n  CaptureMemorySnapshot\n");
    run.agentOptions += ",onexit=memory,triggers=" + run.scratch + "/triggers.txt";
  } else {
    run.agentOptions += "," + c.options;
  }
  JvmResult result = runJvm(run);
  ASSERT_FALSE(result.timedOut) << "hung; the log ends:\n" << result.log.substr(result.log.size() - 600);
  EXPECT_EQ(result.exitCode, c.exitCode) << result.err << result.log;
  EXPECT_EQ(result.out.substr(0, LOADED.size()), LOADED) << result.err;
  EXPECT_NE(result.log.find("vmDeath: OK"), std::string::npos) << result.log;
  EXPECT_EQ(result.log.find("Snapshot capture failed: "), std::string::npos) << result.log;

  // Only what a capture line names is left, each whole.
  std::vector<std::string> captured = linesWith(result.log, CAPTURED);
  std::vector<std::string> named;
  for (const std::string& line : captured) {
    std::string path = namedPath(line, CAPTURED);
    named.push_back(path.substr(dir.size() + 1, path.find(".snp") + 4 - dir.size() - 1));
  }
  std::sort(named.begin(), named.end());
  EXPECT_EQ(joined(filesIn(dir)), joined(named)) << result.log;
  // A capture while the workers run may meet a String whose characters
  // are still being made; at the exit nothing is.
  for (const std::string& name : named) {
    SCOPED_TRACE(name);
    HeapDump dump = HeapDump::read(SnapshotFile::read(dir + "/" + name));
    EXPECT_LE(stringsWithoutCharacters(dump), 4);
  }
  if (exitSnapshot) {
    ASSERT_FALSE(named.empty()) << result.log;
    // The exit snapshot is the last one.
    std::string last = namedPath(captured.back(), CAPTURED);
    HeapDump dump = HeapDump::read(SnapshotFile::read(last.substr(0, last.find(".snp") + 4)));
    EXPECT_EQ(instancesOf(dump, "Directory$Entry"), ENTRIES);
    // After a collection, a String that only the JVM's internals hold can
    // stay without its characters; where none can run, the walk from the
    // roots decides.
    bool concurrent = c.collector == "Z" || c.collector == "Shenandoah";
    EXPECT_LE(stringsWithoutCharacters(dump), concurrent ? 0 : 4);
  }
}

std::vector<EndCase> endCases() {
  std::vector<EndCase> cases;
  // Under ZGC the ends sweep over the first captures, which take 1-4 s on
  // a loaded machine.
  for (int ms = 1200; ms <= 4000; ms += 400) {
    cases.push_back({"z_periodic_" + std::to_string(ms), "Z", "periodicmem=1", "return", ms, 0});
    cases.push_back({"z_timer_" + std::to_string(ms), "Z", "timer", "return", ms, 0});
  }
  const struct {
    const char* way;
    int exitCode;
  } ways[] = {{"exit", 3}, {"throw", 1}, {"term", 143}};
  for (const auto& way : ways) {
    for (int ms : {1600, 2800}) {
      cases.push_back({std::string("z_") + way.way + "_" + std::to_string(ms), "Z", "periodicmem=1", way.way, ms,
                       way.exitCode});
    }
  }
  for (const char* collector : {"G1", "Parallel", "Serial", "Shenandoah"}) {
    std::string lower = collector;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    cases.push_back({lower + "_periodic", collector, "periodicmem=1", "return", 2000, 0});
    cases.push_back({lower + "_timer_exit", collector, "timer", "exit", 2400, 3});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EndDuringCaptureJvmTest, EndDuringCapture, ::testing::ValuesIn(endCases()),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// The exit snapshot against the JDK's dump taken just before the end: the
// program's entries as the JDK counts them, each name and owner with its
// text, and no String without its characters (the JDK's dump has none).
class ExitStrings : public ::testing::TestWithParam<const char*> {};

TEST_P(ExitStrings, AreWholeAsInTheJdksDump) {
  std::string collector = GetParam();
  if (!collectorPresent(collector)) GTEST_SKIP() << collector << " not offered by this JDK";
  std::string dir;
  JvmRun run = runWithSnapshotFolder("Directory", &dir);
  run.jvmArguments = {"-XX:+Use" + collector + "GC", "-Xshare:off"};
  run.arguments = {"return", "line"};
  run.agentOptions = "onexit=memory,dir=" + dir;
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput(LOADED, 50));
  std::string hprof = run.scratch + "/jdk.hprof";
  std::string jcmd;
  ASSERT_EQ(runTool({std::string(KPX_JAVA_HOME) + "/bin/jcmd", std::to_string(process.pid()), "GC.heap_dump", hprof},
                    &jcmd),
            0)
      << jcmd;
  process.writeLine("end");
  JvmResult result = process.finish();
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  std::vector<std::string> captured = linesWith(result.log, CAPTURED);
  ASSERT_EQ(captured.size(), 1u) << result.log;
  HeapDump dump = HeapDump::read(SnapshotFile::read(namedPath(captured[0], CAPTURED)));
  HprofFile jdk = HprofFile::read(hprof);

  long jdkEntries = 0;
  for (const auto& [id, classId] : jdk.instanceClasses) {
    if (jdk.classNameOf(classId) == "Directory$Entry") jdkEntries++;
  }
  EXPECT_EQ(jdkEntries, ENTRIES);
  EXPECT_EQ(instancesOf(dump, "Directory$Entry"), jdkEntries);
  EXPECT_EQ(stringsWithoutCharacters(dump), 0);
  // Each entry's name and owner with its text.
  int stringClass = dump.classNamed("java.lang.String");
  std::set<std::string> names, owners;
  for (const ObjectDump& object : dump.objects) {
    std::string text;
    if (object.tag != 0x21 || object.classId != stringClass || !dump.stringText(object.id, &text)) continue;
    // Not the program's constants "entry-" and "owner-".
    if (text.size() > 6 && text.rfind("entry-", 0) == 0) names.insert(text);
    if (text.size() > 6 && text.rfind("owner-", 0) == 0) owners.insert(text);
  }
  EXPECT_EQ(static_cast<long>(names.size()), ENTRIES);
  EXPECT_EQ(owners.size(), 977u);
}

INSTANTIATE_TEST_SUITE_P(EndDuringCaptureJvmTest, ExitStrings, ::testing::Values("G1", "Parallel", "Serial", "Z"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace kpxtest
