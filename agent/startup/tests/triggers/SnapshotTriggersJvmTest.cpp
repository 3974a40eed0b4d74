// The Java side's snapshots in a real JVM: the exit snapshot whichever way
// the program ends, the directory and name rules, timed and heap-usage
// triggers with agent and HPROF captures, each heap listener at its own
// share, the flags each capture leaves in the snapshot table, a triggers
// file with bad lines, a snapshot directory that cannot be made, a dump
// and a memory capture that hit the file-size limit, a snapshot whose
// table row fails, a capture under JNI checks, a capture that fails inside
// the agent, and the README's example.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/memory/tests/HeapDumpReader.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"
#include "agent/startup/tests/triggers/TriggersTestSupport.h"

namespace kpxtest {
namespace {

long snapshotFlags(const std::string& path) { return std::stol(SnapshotFile::read(path).value("snapshot_flags")); }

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
  EXPECT_EQ(instancesOf(HeapDump::read(file), "Kept"), 1000);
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
    std::string dir;
    JvmRun run = runWithSnapshotFolder("Holder", &dir);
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

TEST(SnapshotTriggersJvmTest, EachHeapListenerFiresAtItsOwnShareInTheOrderReached) {
  struct Case {
    const char* name;
    const char* options;   // after dir=
    const char* triggers;  // the triggers file, when not empty
    std::vector<int> fills;
    std::vector<std::string> captured;  // notice texts, in order
  };
  const Case cases[] = {
      {"60 and 80", "usedmem=60,usedmemhprof=80", "", {65, 85}, {"Snapshot captured: ", "HPROF snapshot captured: "}},
      {"two at one share", "", "HeapMemoryUsageListener usageThresholdPercent=60\n  CapturePerformanceSnapshot\n"
       "HeapMemoryUsageListener usageThresholdPercent=60\n  CaptureHprofSnapshot\n",
       {65}, {"Snapshot captured: ", "HPROF snapshot captured: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir;
    JvmRun run = runWithSnapshotFolder("Holder", &dir);
    run.jvmArguments = {"-Xmx64m", "-XX:+UseG1GC"};
    run.agentOptions = "dir=" + dir;
    if (*c.options != 0) run.agentOptions += std::string(",") + c.options;
    if (*c.triggers != 0) {
      writeFile(run.scratch + "/triggers.txt", c.triggers);
      run.agentOptions += ",triggers=" + run.scratch + "/triggers.txt";
    }
    JvmProcess process(run);
    ASSERT_TRUE(process.waitForOutput("waiting\n", 50));
    std::string expectedOut = "waiting\n";
    for (size_t i = 0; i < c.fills.size(); i++) {
      std::string fill = "fill " + std::to_string(c.fills[i]);
      process.writeLine(fill);
      expectedOut += "filled " + std::to_string(c.fills[i]) + "\n";
      ASSERT_TRUE(process.waitForOutput(expectedOut, 50));
      // Each share's capture before the heap grows further.
      if (i + 1 < c.fills.size()) {
        EXPECT_TRUE(waitForLog(run.scratch, c.captured[i], 50)) << fill;
      }
    }
    EXPECT_TRUE(waitForLog(run.scratch, c.captured.back(), 50));
    process.writeLine("end");
    JvmResult result = process.finish();
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    EXPECT_EQ(result.out, expectedOut + "done\n");
    std::string missing;
    EXPECT_TRUE(containsInOrder(result.log, c.captured, &missing)) << missing << result.log;
    std::vector<std::string> names = filesIn(dir);
    ASSERT_EQ(names.size(), c.captured.size()) << joined(names) << result.log;
    for (const std::string& text : c.captured) {
      std::vector<std::string> lines = linesWith(result.log, text);
      ASSERT_EQ(lines.size(), 1u) << text << result.log;
      std::string path = namedPath(lines[0], text);
      EXPECT_EQ(access(path.c_str(), R_OK), 0) << path;
    }
  }
}

// The snapshot table row of every capture carries the flags the capture
// was made with, 0x10 marking an HPROF file; the exit snapshot shows them.
TEST(SnapshotTriggersJvmTest, TheSnapshotTableHoldsEachCapturesFlags) {
  struct Case {
    const char* option;
    const char* captured;
    const char* extension;
    long flags;
  };
  const Case cases[] = {
      {"periodicperf=1", "Snapshot captured: ", ".snp", 0},
      {"periodichprof=1", "HPROF snapshot captured: ", ".hprof", 0x11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    std::string dir;
    JvmRun run = runWithSnapshotFolder("Holder", &dir);
    run.agentOptions = std::string("sampling,onexit=snapshot,") + c.option + ",dir=" + dir;
    JvmProcess process(run);
    EXPECT_TRUE(waitForLog(run.scratch, c.captured + dir, 50));
    process.writeLine("end");
    JvmResult result = process.finish();
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;

    std::vector<std::string> captures = linesWith(result.log, "Snapshot captured: ");
    ASSERT_FALSE(captures.empty()) << result.log;
    std::string exitSnapshot = namedPath(captures.back(), "Snapshot captured: ");
    SnapshotTables t = SnapshotFile::read(exitSnapshot).tables(1);
    int rows = 0;
    for (const auto& [index, row] : t[9]) {
      if (row.stamp <= 0) continue;
      std::string path = t[0][static_cast<int>(row.fields[0])].text;
      SCOPED_TRACE(path);
      EXPECT_EQ(path.rfind(dir + "/", 0), 0u);
      EXPECT_EQ(path.substr(path.size() - std::string(c.extension).size()), c.extension);
      EXPECT_EQ(row.fields[1], c.flags);
      rows++;
    }
    EXPECT_GT(rows, 0) << result.log;
  }
}

// Holder filling 60 % of a 64 MiB heap under a file-size limit with room
// for the runtime archive, the log and the output, not for a capture of the
// filled heap; waits for a failed capture when asked, then ends the
// program, which must end with its own output and status and leave no file.
JvmResult fillUnderFileSizeLimit(const std::string& options, bool waitForFailure, std::string* dir) {
  JvmRun run = runWithSnapshotFolder("Holder", dir);
  run.arguments = {"fill", "60"};
  run.jvmArguments = {"-Xmx64m", "-XX:+UseG1GC"};
  run.fileSizeLimit = 8L << 20;
  run.agentOptions = options + ",dir=" + *dir;
  JvmProcess process(run);
  EXPECT_TRUE(process.waitForOutput("filled\n", 50));
  if (waitForFailure) {
    EXPECT_TRUE(waitForLog(run.scratch, "Snapshot capture failed: ", 50));
  }
  process.writeLine("end");
  JvmResult result = process.finish();
  EXPECT_FALSE(result.timedOut) << result.log;
  EXPECT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "filled\ndone\n");
  EXPECT_EQ(filesIn(*dir), std::vector<std::string>()) << "partial files left";
  return result;
}

// A dump that the file-size limit cuts short: said once, its partial file
// gone, and the program ends with its own output and status, whether the
// dumps come every second or once at a heap share.
TEST(SnapshotTriggersJvmTest, AnHprofDumpCutShortIsSaidOnceAndLeavesNoFile) {
  const char* options[] = {"periodichprof=1", "usedmemhprof=50"};
  for (const char* option : options) {
    SCOPED_TRACE(option);
    std::string dir;
    JvmResult result = fillUnderFileSizeLimit(std::string(option) + ",snapshot_name_format=dump", true, &dir);
    std::vector<std::string> logged = linesWith(result.log, "Snapshot capture failed: ");
    std::vector<std::string> told = linesWith(result.err, NOTICE + "Snapshot capture failed: ");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(told.size(), logged.size()) << result.err;
    // Each dump tried the one free name and removed what it wrote.
    for (const std::string& line : told) {
      EXPECT_EQ(namedPath(line, "Snapshot capture failed: "), dir + "/dump.hprof: java.io.IOException: File too large");
    }
    if (std::string(option).rfind("usedmem", 0) == 0) {
      EXPECT_EQ(told.size(), 1u) << result.err;
    }
    EXPECT_EQ(result.log.find("HPROF snapshot captured: "), std::string::npos);
  }
}

// A memory capture that the file-size limit cuts short stops writing at
// its first failed write instead of walking the rest of the heap, whether
// it is the exit's capture or a periodic one; it is said, its file goes,
// and the program ends with its own output and status.
TEST(SnapshotTriggersJvmTest, AMemoryCaptureCutShortStopsAtItsFirstFailedWriteAndLeavesNoFile) {
  struct Case {
    const char* options;
    bool periodic;
  };
  const Case cases[] = {{"onexit=memory", false}, {"periodicmem=1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::string dir;
    JvmResult result = fillUnderFileSizeLimit(c.options, c.periodic, &dir);
    std::vector<std::string> told = linesWith(result.err, NOTICE + "Snapshot capture failed: ");
    ASSERT_FALSE(told.empty()) << result.err << result.log;
    for (const std::string& line : told) {
      std::string named = namedPath(line, "Snapshot capture failed: ");
      EXPECT_EQ(named.rfind(dir + "/", 0), 0u) << line;
      EXPECT_EQ(named.substr(named.size() - 20), ".snp: File too large") << line;
    }
    EXPECT_EQ(linesWith(result.log, "WSN: write error: File too large").size(), told.size()) << result.log;
    // Each capture ended inside its object pass.
    EXPECT_EQ(result.log.find("WSN: O+OA done"), std::string::npos) << result.log;
    EXPECT_EQ(result.log.find("WSN: PA done"), std::string::npos) << result.log;
    EXPECT_EQ(result.log.find("Snapshot captured: "), std::string::npos) << result.log;
  }
}

// A snapshot that was written stays, and is told as captured, when its row
// cannot be added to the snapshot table: the log says so once.
TEST(SnapshotTriggersJvmTest, ASnapshotWhoseTableRowFailsIsKeptAndToldAsCaptured) {
  struct Case {
    const char* options;
    const char* captured;
    const char* extension;
    bool periodic;
  };
  const Case cases[] = {
      {"sampling,onexit=snapshot", "Snapshot captured: ", ".snp", false},
      {"periodichprof=1", "HPROF snapshot captured: ", ".hprof", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::string dir;
    JvmRun run = runWithSnapshotFolder("Holder", &dir);
    run.agentOptions = std::string(c.options) + ",snapshot_name_format=kept,dir=" + dir;
    run.environment = {std::string("LD_PRELOAD=") + KPX_INJECTED_FAULT_LIBRARY,
                       "KPX_INJECTED_FAULT=snapshot info fails"};
    JvmProcess process(run);
    ASSERT_TRUE(process.waitForOutput("waiting\n", 50));
    if (c.periodic) {
      EXPECT_TRUE(waitForLog(run.scratch, c.captured, 50));
    }
    process.writeLine("end");
    JvmResult result = process.finish();
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    EXPECT_EQ(result.out, "waiting\ndone\n");
    std::string path = dir + "/kept" + c.extension;
    EXPECT_EQ(access(path.c_str(), R_OK), 0) << joined(filesIn(dir)) << result.log;
    EXPECT_NE(result.err.find(NOTICE + c.captured + path + "\n"), std::string::npos) << result.err;
    EXPECT_EQ(result.log.find("Snapshot capture failed: "), std::string::npos) << result.log;
    std::vector<std::string> said = linesWith(result.log, "Snapshot not added to the snapshot table: ");
    ASSERT_EQ(said.size(), 1u) << result.log;
    EXPECT_NE(said[0].find(path + ": "), std::string::npos) << said[0];
    EXPECT_EQ(result.err.find("snapshot table"), std::string::npos) << "the log's only";
  }
}

// Under the JVM's JNI checks a capture keeps its local references within
// what it asked room for: the program's output is its own.
TEST(SnapshotTriggersJvmTest, UnderJniChecksACaptureAddsNothingToTheOutput) {
  JvmRun plain;
  plain.withAgent = false;
  plain.mainClass = "Pipeline";
  JvmResult without = runJvm(plain);
  ASSERT_EQ(without.exitCode, 0) << without.err;
  ASSERT_EQ(without.out, "words 160000 kept 160000\n");
  const char* options[] = {"onexit=memory", "sampling,onexit=snapshot"};
  for (const char* option : options) {
    SCOPED_TRACE(option);
    std::string dir = makeScratch() + "/snaps";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    JvmRun run = plain;
    run.withAgent = true;
    run.jvmArguments = {"-Xcheck:jni"};
    run.agentOptions = std::string(option) + ",dir=" + dir;
    JvmResult result = runJvm(run);
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    EXPECT_EQ(result.out, without.out);
    EXPECT_EQ(filesIn(dir).size(), 1u) << result.log;
    EXPECT_EQ(result.err.find("WARNING"), std::string::npos) << result.err;
  }
}

// The agent's part of a capture throws: the file reserved for it goes, as
// any broken snapshot does, unless _keep_broken asks to keep it.
TEST(SnapshotTriggersJvmTest, ACaptureFailingInsideTheAgentLeavesNoFileUnlessKept) {
  struct Case {
    const char* options;
    size_t filesLeft;
  };
  const Case cases[] = {{"", 0}, {",_keep_broken", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::string dir;
    JvmRun run = runWithSnapshotFolder("ExitWays", &dir);
    run.agentOptions = "sampling,onexit=snapshot,dir=" + dir + c.options;
    run.environment = {std::string("LD_PRELOAD=") + KPX_INJECTED_FAULT_LIBRARY,
                       "KPX_INJECTED_FAULT=snapshot capture throws"};
    JvmResult result = runJvm(run);
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    EXPECT_EQ(result.out, "main ran\n");
    std::vector<std::string> told = linesWith(result.err, NOTICE + "Snapshot capture failed: " + dir + "/");
    ASSERT_EQ(told.size(), 1u) << result.err << result.log;
    EXPECT_NE(told[0].find(".snp: java.lang.RuntimeException: "), std::string::npos) << told[0];
    EXPECT_NE(result.log.find("injected fault"), std::string::npos) << result.log;
    std::vector<std::string> names = filesIn(dir);
    EXPECT_EQ(names.size(), c.filesLeft) << joined(names);
  }
}

// Without TESSARO_HOME the default folder is under the password database's
// home, as the agent's settings and log are, whatever HOME and user.home say.
TEST(SnapshotTriggersJvmTest, TheDefaultFolderFollowsTheAgentsHomeNotHome) {
  struct passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  std::string snapshots = (std::filesystem::path(entry->pw_dir) / "snapshots").lexically_normal().string();
  struct stat info;
  bool hadFolder = stat(snapshots.c_str(), &info) == 0;

  JvmRun run;
  run.scratch = makeScratch();
  std::string other = run.scratch + "/other-home";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  std::string name = "kpx-home-test-" + std::to_string(getpid());
  run.environment = {"TESSARO_HOME=", "HOME=" + other};
  run.jvmArguments = {"-Duser.home=" + other};
  run.mainClass = "ExitWays";
  run.agentOptions = "sampling,onexit=snapshot,snapshot_name_format=" + name;
  JvmResult result = runJvm(run);
  std::remove((snapshots + "/" + name + ".snp").c_str());
  if (!hadFolder) rmdir(snapshots.c_str());
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  // Captured, or failed where that home is not writable: either way there.
  std::vector<std::string> told = linesWith(result.err, NOTICE + "Snapshot captur");
  ASSERT_EQ(told.size(), 1u) << result.err;
  EXPECT_TRUE(told[0].find(": " + snapshots + "/" + name + ".snp") != std::string::npos ||
              told[0].find("failed: " + snapshots + ": ") != std::string::npos)
      << told[0];
  EXPECT_EQ(filesIn(other), std::vector<std::string>());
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

  std::string dir;
  JvmRun run = runWithSnapshotFolder("Holder", &dir);
  writeFile(run.scratch + "/triggers.txt", text);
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
