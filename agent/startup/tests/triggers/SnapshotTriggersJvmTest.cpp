// The Java side's snapshots in a real JVM: the exit snapshot whichever way
// the program ends, the directory and name rules, timed and heap-usage
// triggers with agent and HPROF captures, a triggers file with bad lines,
// a snapshot directory that cannot be made, and the README's example.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/memory/tests/HeapDumpReader.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

const std::string NOTICE = "[Tessaro Java Profiler 2019.8-b126] ";

std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + " ";
  return text;
}

// Polls the run's agent log until it holds the text.
bool waitForLog(const std::string& scratch, const std::string& text, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (readLogs(scratch + "/log").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

long snapshotFlags(const std::string& path) { return std::stol(SnapshotFile::read(path).value("snapshot_flags")); }

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(SnapshotTriggersJvmTest, AnExitSnapshotIsWrittenWhicheverWayTheProgramEnds) {
  struct Case {
    const char* way;
    int exitCode;
  };
  const Case cases[] = {{"end", 0}, {"exit", 7}, {"throw", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    JvmRun plain;
    plain.withAgent = false;
    plain.mainClass = "ExitWays";
    plain.arguments = {c.way};
    JvmResult without = runJvm(plain);
    ASSERT_EQ(without.exitCode, c.exitCode) << without.err;

    std::string dir = makeScratch() + "/snaps";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    JvmRun run = plain;
    run.withAgent = true;
    run.agentOptions = "sampling,onexit=snapshot,dir=" + dir;
    JvmResult result = runJvm(run);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err << result.log;
    EXPECT_EQ(result.out, without.out);

    std::vector<std::string> names = filesIn(dir);
    ASSERT_EQ(names.size(), 1u) << joined(names) << result.log;
    std::string path = dir + "/" + names[0];
    EXPECT_EQ(path.substr(path.size() - 4), ".snp");
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    long flags = snapshotFlags(path);
    EXPECT_EQ(flags & 0x8200, 0x8200) << flags;
    EXPECT_EQ(flags & 1, 0) << flags;
    EXPECT_NE(result.err.find(NOTICE + "Snapshot captured: " + path + "\n"), std::string::npos) << result.err;
    EXPECT_NE(result.log.find("Snapshot captured: " + path + "\n"), std::string::npos) << result.log;
  }
}

TEST(SnapshotTriggersJvmTest, AMemorySnapshotAtExitGoesUnderTheProfilerHomeWithTheLiveObjects) {
  JvmRun run;
  run.mainClass = "Keeper";
  run.agentOptions = "onexit=memory";
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "kept 1000\n");

  std::string dir = result.scratch + "/home/snapshots";
  struct stat info;
  ASSERT_EQ(stat(dir.c_str(), &info), 0) << result.log;
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::vector<std::string> names = filesIn(dir);
  ASSERT_EQ(names.size(), 1u) << joined(names);
  SnapshotFile file = SnapshotFile::read(dir + "/" + names[0]);
  EXPECT_EQ(std::stol(file.value("snapshot_flags")) & 1, 1);
  HeapDump dump = HeapDump::read(file);
  int kept = dump.classNamed("Kept");
  ASSERT_NE(kept, 0);
  long count = std::count_if(dump.objects.begin(), dump.objects.end(),
                             [&](const ObjectDump& object) { return object.tag == 0x21 && object.classId == kept; });
  EXPECT_EQ(count, 1000);
}

TEST(SnapshotTriggersJvmTest, NamesFollowTheFormatAndNeverReplaceAnotherFile) {
  struct Case {
    const char* options;
    std::vector<std::string> before;  // "name" a file, "name>" a link to a missing target
    const char* expected;             // regular expression of the new name
  };
  const Case cases[] = {
      {"sessionname=myapp", {}, R"(myapp-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.snp)"},
      {"snapshot_name_format={date}_{sessionname}_x,sessionname=s", {}, R"(\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d_s_x\.snp)"},
      {"snapshot_name_format=fixed", {"fixed.snp"}, R"(fixed-1\.snp)"},
      {"snapshot_name_format=fixed", {"fixed.snp", "fixed-1.snp>"}, R"(fixed-2\.snp)"},
      {"snapshot_name_format=a/b", {}, R"(a_b\.snp)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::string scratch = makeScratch();
    std::string dir = scratch + "/snaps";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::vector<std::string> existing;
    for (const std::string& name : c.before) {
      if (name.back() == '>') {
        existing.push_back(name.substr(0, name.size() - 1));
        ASSERT_EQ(symlink((scratch + "/target").c_str(), (dir + "/" + existing.back()).c_str()), 0);
      } else {
        existing.push_back(name);
        writeFile(dir + "/" + name, "kept as it was");
      }
    }
    JvmRun run;
    run.mainClass = "ExitWays";
    run.agentOptions = std::string("sampling,onexit=snapshot,dir=") + dir + "," + c.options;
    JvmResult result = runJvm(run);
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;

    std::vector<std::string> names = filesIn(dir);
    std::vector<std::string> added;
    for (const std::string& name : names) {
      if (std::find(existing.begin(), existing.end(), name) == existing.end()) added.push_back(name);
    }
    ASSERT_EQ(added.size(), 1u) << joined(names) << result.log;
    EXPECT_TRUE(std::regex_match(added[0], std::regex(c.expected))) << added[0];
    for (const std::string& name : c.before) {
      if (name.back() != '>') {
        EXPECT_EQ(readFileText(dir + "/" + name), "kept as it was") << name;
      }
    }
    struct stat info;
    EXPECT_NE(lstat((scratch + "/target").c_str(), &info), 0) << "written through a link";
  }
}

TEST(SnapshotTriggersJvmTest, PeriodicSnapshotsEachGetTheirOwnFile) {
  std::string dir = makeScratch() + "/snaps";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  JvmRun run;
  run.mainClass = "ExitWays";
  run.arguments = {"sleep"};
  run.agentOptions = "periodicperf=1,snapshot_name_format=same,dir=" + dir;
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "main ran\n");
  std::vector<std::string> names = filesIn(dir);
  ASSERT_GE(names.size(), 2u) << joined(names) << result.log;
  std::vector<std::string> expected = {"same.snp"};
  for (size_t i = 1; i < names.size(); i++) expected.push_back("same-" + std::to_string(i) + ".snp");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  for (size_t i = 0; i < names.size(); i++) {
    std::string path = dir + "/" + names[i];
    EXPECT_EQ(snapshotFlags(path) & 1, 0) << path;
    EXPECT_NE(result.err.find(NOTICE + "Snapshot captured: " + path + "\n"), std::string::npos) << result.err;
  }
}

TEST(SnapshotTriggersJvmTest, HeapUsageAboveTheShareCapturesOnce) {
  struct Case {
    const char* option;
    const char* captured;
    const char* extension;
  };
  const Case cases[] = {
      {"usedmem=60", "Snapshot captured: ", ".snp"},
      {"usedmemhprof=60", "HPROF snapshot captured: ", ".hprof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    JvmRun run;
    run.scratch = makeScratch();
    std::string dir = run.scratch + "/snaps";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    run.mainClass = "Holder";
    run.arguments = {"fill", "75"};
    run.jvmArguments = {"-Xmx64m", "-XX:+UseG1GC"};
    run.agentOptions = std::string(c.option) + ",dir=" + dir;
    JvmProcess process(run);
    ASSERT_TRUE(process.waitForOutput("filled\n", 50));
    EXPECT_TRUE(waitForLog(run.scratch, c.captured, 50));
    // Below the share and above it again: the single capture is spent.
    process.writeLine("recross");
    EXPECT_TRUE(process.waitForOutput("recrossed\n", 50));
    process.writeLine("end");
  JvmResult result = process.finish();
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    EXPECT_EQ(result.out, "filled\nrecrossed\ndone\n");

    std::vector<std::string> names = filesIn(dir);
    ASSERT_EQ(names.size(), 1u) << joined(names) << result.log;
    std::string path = dir + "/" + names[0];
    EXPECT_EQ(path.substr(path.size() - std::string(c.extension).size()), c.extension);
    EXPECT_NE(result.err.find(NOTICE + c.captured + path + "\n"), std::string::npos) << result.err;
    if (std::string(c.extension) == ".snp") {
      EXPECT_EQ(snapshotFlags(path) & 1, 1);
    } else {
      EXPECT_EQ(readFileText(path).substr(0, 19), std::string("JAVA PROFILE 1.0.2\0", 19));
      struct stat info;
      ASSERT_EQ(stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
  }
}

TEST(SnapshotTriggersJvmTest, ATriggersFileRunsItsGoodTriggersAndLogsEachBadLine) {
  struct Bad {
    const char* lines;
    const char* logged;  // the log line that names it
  };
  const Bad bad[] = {
      {"NoSuchListener delay=1s\n  CapturePerformanceSnapshot\n", "\"NoSuchListener delay=1s\": unknown listener"},
      {"TimerListener\n  CaptureMemorySnapshot\n", "\"TimerListener\": missing delay="},
      {"TimerListener delay=xs\n  CaptureMemorySnapshot\n", "\"TimerListener delay=xs\": bad number for delay: x"},
      {"TimerListener delay=5\n  CaptureMemorySnapshot\n", "\"TimerListener delay=5\": delay must be seconds"},
      {"HeapMemoryUsageListener usageThresholdPercent=lots\n  CaptureMemorySnapshot\n",
       "\"HeapMemoryUsageListener usageThresholdPercent=lots\": bad number for usageThresholdPercent: lots"},
      {"TimerListener delay=1s colour=red\n  CaptureMemorySnapshot\n", "unknown parameter colour"},
      {"TimerListener delay=1s\n  CaptureEverything\n", "\"CaptureEverything\": unknown action"},
  };
  std::string text = "# comment\n";
  for (const Bad& b : bad) text += b.lines;
  text += "TimerListener delay=1s\r\n  CapturePerformanceSnapshot\r\n";

  JvmRun run;
  run.scratch = makeScratch();
  std::string dir = run.scratch + "/snaps";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  writeFile(run.scratch + "/triggers.txt", text);
  run.mainClass = "Holder";
  run.agentOptions = "triggers=" + run.scratch + "/triggers.txt,dir=" + dir;
  JvmProcess process(run);
  EXPECT_TRUE(waitForLog(run.scratch, "Snapshot captured: " + dir + "/", 50));
  process.writeLine("end");
  JvmResult result = process.finish();
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "waiting\ndone\n");
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.lines);
    size_t at = result.log.find(b.logged);
    ASSERT_NE(at, std::string::npos) << result.log;
    EXPECT_EQ(result.log.find(b.logged, at + 1), std::string::npos) << "logged twice";
    EXPECT_NE(result.log.rfind("Trigger line ignored: ", at), std::string::npos);
  }
  EXPECT_EQ(result.log.find("comment"), std::string::npos);
  // The good one: the timer started with the bad lines around it.
  EXPECT_NE(result.log.find("Trigger started: TimerListener delay=1s\n"), std::string::npos) << result.log;
  EXPECT_FALSE(filesIn(dir).empty());
}

TEST(SnapshotTriggersJvmTest, AnUnwritableDirectoryIsReportedAndTheProgramRunsOn) {
  JvmRun run;
  run.scratch = makeScratch();
  writeFile(run.scratch + "/plain", "a file, not a directory");
  std::string dir = run.scratch + "/plain/snaps";
  run.mainClass = "Holder";
  run.agentOptions = "sampling,periodicperf=1,onexit=snapshot,dir=" + dir;
  JvmProcess process(run);
  EXPECT_TRUE(waitForLog(run.scratch, "Snapshot capture failed: ", 50));
  process.writeLine("end");
  JvmResult result = process.finish();
  EXPECT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "waiting\ndone\n");
  EXPECT_NE(result.log.find("Snapshot capture failed: " + dir), std::string::npos) << result.log;
  EXPECT_NE(result.err.find(NOTICE + "Snapshot capture failed: " + dir), std::string::npos) << result.err;
  EXPECT_NE(result.log.find("Not a directory"), std::string::npos) << result.log;
  EXPECT_EQ(result.log.find("Snapshot captured: "), std::string::npos) << result.log;
}

// The README's example line as written, the built library in place of
// $PWD/build-release/libKPXAgent.so and a test program in place of the user's.
TEST(SnapshotTriggersJvmTest, TheReadmeExampleLeavesASnapshotBehind) {
  const std::string prefix = "    java -agentpath:$PWD/build-release/libKPXAgent.so=";
  std::istringstream readme(readFileText(KPX_README));
  std::string line, options;
  while (std::getline(readme, line)) {
    if (line.rfind(prefix, 0) == 0) options = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
  }
  ASSERT_FALSE(options.empty());
  JvmRun run;
  run.scratch = makeScratch();
  run.rawAgentOptions = true;
  run.mainClass = "ExitWays";
  for (size_t at; (at = options.find("$PWD")) != std::string::npos;) options.replace(at, 4, run.scratch);
  run.agentOptions = options;
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "main ran\n");
  std::vector<std::string> names = filesIn(run.scratch + "/snapshots");
  ASSERT_EQ(names.size(), 1u) << joined(names) << result.err;
  EXPECT_NE(result.err.find(NOTICE + "Snapshot captured: " + run.scratch + "/snapshots/" + names[0] + "\n"),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace kpxtest
