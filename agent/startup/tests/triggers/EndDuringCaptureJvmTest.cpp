// A program whose end meets a memory capture, under each collector: the
// end comes during the capture's collection, its heap walk, its writing
// or after it, of periodic and timed captures, and every way of ending
// (main returns, System.exit in a worker, an uncaught exception, SIGTERM,
// a shutdown hook that holds the exit while captures go on) ends the
// program with its own status, no hang, and only whole snapshots. The exit
// snapshot is written and holds every String with its characters, as the
// JDK's own dump does; one that a full disk cuts short is said and leaves
// no file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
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


// Where the program's end comes: once the capture's collection has begun
// (the collector's log names it), once its heap walk or its writing has
// begun or ended (the agent's log), or after the capture.
struct Stage {
  const char* name;
  const char* file;  // "gc.log" or "log"
  const char* text;
};

const Stage COLLECTION = {"collection", "gc.log", "ForceGarbageCollection"};
const Stage HEAP_WALK = {"heap_walk", "log", "WSN: starting heap..."};
const Stage WRITTEN = {"written", "log", "WSN: PA done"};
const Stage CAPTURED_STAGE = {"captured", "log", "Snapshot captured: "};

struct EndCase {
  std::string collector;  // the part of -XX:+Use<collector>GC
  bool timer;             // a timed memory capture and the exit's, else periodicmem=1
  Stage stage;
  std::string way;
  int exitCode;
};

std::string caseName(const EndCase& c) {
  std::string name = c.collector + (c.timer ? "_timer_" : "_periodic_") + c.stage.name + "_" + c.way;
  for (char& ch : name) ch = static_cast<char>(std::tolower(ch));
  return name;
}

void PrintTo(const EndCase& c, std::ostream* out) { *out << caseName(c); }

bool waitForText(const std::string& path, const std::string& text, int seconds) {
  return waitUntil([&] { return readFileText(path).find(text) != std::string::npos; }, std::chrono::seconds(seconds),
                   std::chrono::milliseconds(5));
}

class EndDuringCapture : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndDuringCapture, EndsWithItsStatusAndLeavesOnlyWholeSnapshots) {
  const EndCase& c = GetParam();
  if (!collectorPresent("", c.collector)) GTEST_SKIP() << c.collector << " not offered by this JDK";
  std::string dir;
  JvmRun run = runWithSnapshotFolder("Directory", &dir);
  // One thread of its own makes a concurrent collection long enough for
  // the end to come in the middle of it.
  run.jvmArguments = {"-XX:+Use" + c.collector + "GC", "-Xshare:off", "-Xmx256m", "-XX:ConcGCThreads=1",
                      "-Xlog:gc=info,gc+start=info:file=" + run.scratch + "/gc.log"};
  run.arguments = {c.way, "line"};
  run.timeoutSeconds = 50;
  run.agentOptions = "dir=" + dir;
  if (c.timer) {
    writeFile(run.scratch + "/triggers.txt", "TimerListener delay=1s\n  CaptureMemorySnapshot\n");
    run.agentOptions += ",onexit=memory,triggers=" + run.scratch + "/triggers.txt";
  } else {
    run.agentOptions += ",periodicmem=1";
  }
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput(DIRECTORY_LOADED, 40));
  std::string where = std::string(c.stage.file) == "log" ? run.scratch + "/log" : run.scratch + "/gc.log";
  bool reached = std::string(c.stage.file) == "log" ? waitForLog(run.scratch, c.stage.text, 40)
                                                    : waitForText(where, c.stage.text, 40);
  process.writeLine("end");
  JvmResult result = process.finish();
  ASSERT_TRUE(reached) << readFileText(run.scratch + "/gc.log") << result.log;
  ASSERT_FALSE(result.timedOut) << "hung; the log ends:\n" << result.log.substr(result.log.size() - 600);
  EXPECT_EQ(result.exitCode, c.exitCode) << result.err << result.log;
  EXPECT_EQ(result.out, DIRECTORY_LOADED) << result.err;
  EXPECT_NE(result.log.find("vmDeath: OK"), std::string::npos) << result.log;
  EXPECT_EQ(result.log.find("Snapshot capture failed: "), std::string::npos) << result.log;

  // Only what a capture line names is left, each whole.
  std::vector<std::string> captured = linesWith(result.log, CAPTURED);
  std::vector<std::string> named = capturedFiles(result.log, dir);
  EXPECT_EQ(joined(filesIn(dir)), joined(named)) << result.log;
  // A capture while the workers load may meet a String whose characters
  // are still being made, one per thread at most; at the exit none is.
  for (const std::string& name : named) {
    SCOPED_TRACE(name);
    HeapDump dump = HeapDump::read(SnapshotFile::read(dir + "/" + name));
    EXPECT_LE(stringsWithoutCharacters(dump), 6);
  }
  if (c.timer) {
    ASSERT_FALSE(named.empty()) << result.log;
    // The exit snapshot is the last one.
    std::string last = namedPath(captured.back(), CAPTURED);
    HeapDump dump = HeapDump::read(SnapshotFile::read(last.substr(0, last.find(".snp") + 4)));
    EXPECT_EQ(instancesOf(dump, "Directory$Entry"), DIRECTORY_ENTRIES);
    // Whether or not a collection could run first, the walk from the roots
    // decides: a String only the JVM's internals hold is left out.
    EXPECT_EQ(stringsWithoutCharacters(dump), 0);
  }
}

std::vector<EndCase> endCases() {
  std::vector<EndCase> cases;
  for (bool timer : {false, true}) {
    for (const Stage& stage : {COLLECTION, HEAP_WALK, WRITTEN, CAPTURED_STAGE}) {
      cases.push_back({"Z", timer, stage, "return", 0});
    }
  }
  // Every way of ending meets the collection; "hook" holds the exit while
  // captures go on.
  const struct {
    const char* way;
    int exitCode;
  } ways[] = {{"exit", 3}, {"throw", 1}, {"term", 143}, {"hook", 0}};
  for (const auto& way : ways) cases.push_back({"Z", false, COLLECTION, way.way, way.exitCode});
  for (const char* collector : {"G1", "Parallel", "Serial", "Shenandoah"}) {
    cases.push_back({collector, false, COLLECTION, "return", 0});
    cases.push_back({collector, true, HEAP_WALK, "exit", 3});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EndDuringCaptureJvmTest, EndDuringCapture, ::testing::ValuesIn(endCases()),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return caseName(info.param); });

// A disk that fills during the exit's capture: the capture is said once
// as failed, its file goes, and the program ends with its own status, also
// under a collector that stops before that capture. ZGC's heap is a file
// of its own, which a file-size limit would stop from growing: its disk is
// a small tmpfs in a mount namespace of the run's own.
struct FullDiskCase {
  const char* collector;
  bool tmpfs;
};

void PrintTo(const FullDiskCase& c, std::ostream* out) { *out << c.collector; }

class FullDiskAtExit : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDiskAtExit, IsSaidOnceAndLeavesNoFile) {
  const FullDiskCase& c = GetParam();
  std::string dir;
  JvmRun run = runWithSnapshotFolder("Directory", &dir);
  run.jvmArguments = {std::string("-XX:+Use") + c.collector + "GC", "-Xshare:off"};
  run.arguments = {"exit", "line"};
  run.timeoutSeconds = 50;
  run.agentOptions = "onexit=memory,dir=" + dir;
  std::string full = "No space left on device";
  if (c.tmpfs) {
    std::vector<std::string> launcher = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                                         "mount -t tmpfs -o size=4m tmpfs '" + dir + "' && exec \"$@\"", "sh"};
    std::vector<std::string> probe = launcher;
    probe.push_back("/bin/true");
    std::string said;
    if (access(launcher[0].c_str(), X_OK) != 0 || runTool(probe, &said) != 0) {
      GTEST_SKIP() << "no tmpfs of our own here (mounting needs root): " << said;
    }
    run.launcher = launcher;
  } else {
    run.fileSizeLimit = 4L << 20;
    full = "File too large";
  }
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput(DIRECTORY_LOADED, 40));
  process.writeLine("end");
  JvmResult result = process.finish();
  ASSERT_FALSE(result.timedOut) << result.log;
  EXPECT_EQ(result.exitCode, 3) << result.err << result.log;
  EXPECT_EQ(result.out, DIRECTORY_LOADED);
  std::vector<std::string> told = linesWith(result.err, NOTICE + "Snapshot capture failed: ");
  ASSERT_EQ(told.size(), 1u) << result.err << result.log;
  EXPECT_NE(told[0].find(": " + full), std::string::npos) << told[0];
  EXPECT_EQ(result.log.find(CAPTURED), std::string::npos) << result.log;
  // The tmpfs went with its namespace: the agent's own word for the file.
  EXPECT_EQ(linesWith(result.log, "deleting broken snapshot file ").size(), 1u) << result.log;
  EXPECT_EQ(result.log.find(" - failed"), std::string::npos) << result.log;
  if (!c.tmpfs) {
    EXPECT_EQ(filesIn(dir), std::vector<std::string>()) << "partial files left";
  }
}

INSTANTIATE_TEST_SUITE_P(EndDuringCaptureJvmTest, FullDiskAtExit,
                         ::testing::Values(FullDiskCase{"G1", false}, FullDiskCase{"Z", true}),
                         [](const ::testing::TestParamInfo<FullDiskCase>& info) {
                           return std::string(info.param.collector);
                         });

// The exit snapshot against the JDK's dump taken just before the end: the
// program's entries as the JDK counts them, each name and owner with its
// text, and no String without its characters (the JDK's dump has none).
class ExitStrings : public ::testing::TestWithParam<const char*> {};

TEST_P(ExitStrings, AreWholeAsInTheJdksDump) {
  std::string collector = GetParam();
  if (!collectorPresent("", collector)) GTEST_SKIP() << collector << " not offered by this JDK";
  std::string dir;
  JvmRun run = runWithSnapshotFolder("Directory", &dir);
  run.jvmArguments = {"-XX:+Use" + collector + "GC", "-Xshare:off"};
  run.arguments = {"return", "line"};
  run.agentOptions = "onexit=memory,dir=" + dir;
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput(DIRECTORY_LOADED, 50));
  std::string hprof = run.scratch + "/jdk.hprof";
  std::string jcmd;
  ASSERT_EQ(jdkHeapDump(process, hprof, &jcmd), 0) << jcmd;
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
  EXPECT_EQ(jdkEntries, DIRECTORY_ENTRIES);
  EXPECT_EQ(instancesOf(dump, "Directory$Entry"), jdkEntries);
  EXPECT_EQ(stringsWithoutCharacters(dump), 0);
  // Each entry's name and owner with its text (not the program's constants
  // "entry-" and "owner-").
  EXPECT_EQ(static_cast<long>(stringsStartingWith(dump, "entry-").size()), DIRECTORY_ENTRIES);
  EXPECT_EQ(stringsStartingWith(dump, "owner-").size(), 977u);
}

INSTANTIATE_TEST_SUITE_P(EndDuringCaptureJvmTest, ExitStrings, ::testing::Values("G1", "Parallel", "Serial", "Z"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace kpxtest
