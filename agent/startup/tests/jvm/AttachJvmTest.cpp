// Loading the agent into a running JVM with jcmd: the attach steps, a second
// attach, and refusals handed back as the attach result while the program
// runs on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <time.h>

#include <sstream>
#include <string>
#include <vector>

#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

using testing::HasSubstr;
using testing::Not;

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

const char* const USAGE_LINE =
    "Tessaro Java Profiler 2019.8 JVMTI agent usage: -agentpath:<path to agent library>=[<option>, ...]\n";

// Each refusal is told on standard error and in the log, the usage with
// the option refusals; the program's standard output stays its own.
TEST(AttachJvmTest, RefusedAttachesReturnTheirCodesAndTheProgramRunsOn) {
  struct Case {
    const char* name;
    std::string options;
    const char* code;
    std::vector<std::string> told;
  };
  JvmProcess process(waiterWithoutAgent());
  ASSERT_TRUE(process.waitForOutput("ready", 30));
  std::string scratch = makeScratch();
  const Case cases[] = {
      {"version check", privateOptions(scratch), "return code: 16", {"Cannot start: Java version "}},
      {"conflicting modes",
       "_no_java_version_check," + privateOptions(scratch) + ",tracing,sampling",
       "return code: 3",
       {"Cannot start: invalid option: 'tracing' cannot be used in combination with 'sampling'\n", USAGE_LINE}},
      {"help", "_no_java_version_check," + privateOptions(scratch) + ",help", "return code: 3", {USAGE_LINE}},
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
  EXPECT_EQ(result.out, "ready\ndone\n");
  std::string log = readLogs(scratch + "/log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string missing;
    EXPECT_TRUE(containsInOrder(result.err, c.told, &missing)) << missing << "\n" << result.err;
    EXPECT_TRUE(containsInOrder(log, c.told, &missing)) << missing << "\n" << log;
  }
}

// Alive and not a zombie waiting to be reaped.
bool isRunning(pid_t pid) {
  std::string stat = readFileText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The JVM's Java threads, agent threads included, as jcmd lists them.
std::string threadDump(const JvmProcess& process) {
  std::string output;
  runTool({std::string(KPX_JAVA_HOME) + "/bin/jcmd", std::to_string(process.pid()), "Thread.print"}, &output);
  return output;
}

// The names in a directory; none when it does not exist.
std::vector<std::string> directoryEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return names;
  while (struct dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(directory);
  return names;
}

// A failure after agentInit has started the detector thread (it polls every
// 3 s) and a trigger that captures every second: the JVM unloads what it
// loaded, so nothing of the agent may be left running or writing, and the
// program goes on.
TEST(AttachJvmTest, AnAttachFailingAfterInitLeavesNoAgentThreadAndTheProgramRunsOn) {
  JvmRun run = waiterWithoutAgent();
  run.scratch = makeScratch();
  run.environment = {std::string("LD_PRELOAD=") + KPX_INJECTED_FAULT_LIBRARY,
                     "KPX_INJECTED_FAULT=attach after init"};
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput("ready", 30));
  std::string scratch = makeScratch();
  std::string options = "_no_java_version_check," + privateOptions(scratch);
  std::string snapshots = scratch + "/snapshots";

  EXPECT_THAT(attachAgent(process, options + ",periodicperf=1,dir=" + snapshots), HasSubstr("return code: 24"));
  // Long enough for a left-over detector or trigger to wake up.
  struct timespec fiveSeconds = {5, 0};
  nanosleep(&fiveSeconds, nullptr);
  ASSERT_TRUE(isRunning(process.pid()));
  std::string threads = threadDump(process);
  EXPECT_THAT(threads, HasSubstr("\"main\""));
  EXPECT_THAT(threads, Not(HasSubstr("KPXAgent"))) << threads;
  EXPECT_THAT(directoryEntries(snapshots), testing::IsEmpty());
  std::string failure = "Cannot start: the agent failed to load; see the agent log for details\n";
  std::string err = readFileText(run.scratch + "/stderr");
  size_t at = err.find(failure);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.substr(at + failure.size()), "");

  // The fault fires once: the next attach starts the agent, and the same
  // dump shows its thread.
  EXPECT_THAT(attachAgent(process, options), HasSubstr("return code: 0"));
  EXPECT_THAT(threadDump(process), HasSubstr("KPXAgent-OomeSnapshotDetector"));
  process.writeLine("go");
  JvmResult result = process.finish();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "ready\ndone\n");
  EXPECT_THAT(result.err, HasSubstr("Cannot start: the agent failed to load; see the agent log for details"));

  std::string log = readLogs(scratch + "/log");
  std::string missing;
  EXPECT_TRUE(containsInOrder(log, {"agentInit: OK", "on_attach: 3", "injected fault", "Agent_OnAttach: orig_options=",
                                    "agentInit: OK", "on_attach: OK"},
                              &missing))
      << missing << "\n"
      << log;
}

// The calls of the method counted in the snapshot (call_count rows are
// indexed by method).
int64_t countedCalls(const std::string& snapshot, const std::string& className, const std::string& method) {
  const int STRING = 0, METHOD = 2, CALL_COUNT = 17;
  SnapshotTables t = SnapshotFile::read(snapshot).tables(1);
  auto text = [&](int64_t id) {
    auto found = t[STRING].find(static_cast<int>(id));
    return found == t[STRING].end() ? std::string() : found->second.text;
  };
  int64_t sum = 0;
  for (auto& [index, row] : t[CALL_COUNT]) {
    auto m = t[METHOD].find(index);
    if (row.stamp <= 0 || m == t[METHOD].end() || m->second.stamp <= 0) continue;
    if (text(m->second.fields[2]) == className && text(m->second.fields[0]) == method) sum += row.fields[0];
  }
  return sum;
}

// The program's own tally from its line "posted <entries> balance <sum>".
int64_t postedEntries(const std::string& line) { return std::stoll(line.substr(std::string("posted ").size())); }

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A failure inside the attach steps leaves the library loaded; the next
// attach, in a mode the failed one's options exclude, starts as the first
// would have and counts every call the program makes after it. The
// program's standard output is its data: neither attach writes on it.
TEST(AttachJvmTest, AnAttachAfterAFailedOneStartsCleanAndCountsInItsOwnMode) {
  JvmRun run;
  run.withAgent = false;
  run.mainClass = "Ledger";
  run.environment = {std::string("LD_PRELOAD=") + KPX_INJECTED_FAULT_LIBRARY, "KPX_INJECTED_FAULT=attach after init"};
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput("ready", 30));
  // Hot, compiled code before any agent.
  process.writeLine("post 20000");
  ASSERT_TRUE(process.waitForOutput("posted ", 30));
  std::string scratch = makeScratch();
  std::string options = "_no_java_version_check," + privateOptions(scratch);
  std::string snapshots = scratch + "/snapshots";

  EXPECT_THAT(attachAgent(process, options + ",tracing,exceptions=off,quiet"), HasSubstr("return code: 24"));
  EXPECT_THAT(attachAgent(process, options + ",call_counting,onexit=snapshot,dir=" + snapshots),
              HasSubstr("return code: 0"));
  process.writeLine("post 5000");
  JvmResult result = process.finish();
  ASSERT_EQ(result.exitCode, 0) << result.err;

  std::vector<std::string> lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out;
  EXPECT_EQ(lines[0], "ready");
  EXPECT_EQ(lines[1], "posted 80000 balance 799960000");
  EXPECT_EQ(lines[2], "posted 100000 balance 849950000");
  std::vector<std::string> files = directoryEntries(snapshots);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(countedCalls(snapshots + "/" + files[0], "Ledger$Book", "post"),
            postedEntries(lines[2]) - postedEntries(lines[1]))
      << result.log;
  std::string log = readLogs(scratch + "/log");
  std::string missing;
  EXPECT_TRUE(containsInOrder(log, {"injected fault", "Agent_OnAttach: load failed; options and settings back to their defaults",
                                    "Agent_OnAttach: orig_options=", "Call counting started", "on_attach: OK"},
                              &missing))
      << missing << "\n"
      << log;
}

// A failure inside the attach steps while a periodic capture is in flight
// and slower than any fixed wait (a large heap): the undo lets the capture
// end before the agent's environments go, so the snapshot comes out whole,
// and the program runs on with its own output and status.
TEST(AttachJvmTest, AnAttachFailingDuringACaptureLetsTheCaptureEndFirst) {
  JvmRun run = waiterWithoutAgent();
  // The JNI checker's warnings on a capture go to standard output.
  run.jvmArguments.clear();
  run.environment = {std::string("LD_PRELOAD=") + KPX_INJECTED_FAULT_LIBRARY,
                     "KPX_INJECTED_FAULT=snapshot capture is slow;attach after init", "KPX_INJECTED_FAULT_IN_ORDER=1"};
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput("ready", 30));
  std::string scratch = makeScratch();
  std::string options = "_no_java_version_check," + privateOptions(scratch);
  std::string snapshots = scratch + "/snapshots";

  EXPECT_THAT(attachAgent(process, options + ",periodicperf=1,dir=" + snapshots), HasSubstr("return code: 24"));
  std::vector<std::string> files = directoryEntries(snapshots);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NO_THROW(SnapshotFile::read(snapshots + "/" + files[0]).tables(1));
  EXPECT_THAT(attachAgent(process, options), HasSubstr("return code: 0"));
  process.writeLine("go");
  JvmResult result = process.finish();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "ready\ndone\n");
  EXPECT_THAT(result.err, Not(HasSubstr("Snapshot capture failed")));
  std::string log = readLogs(scratch + "/log");
  std::string missing;
  EXPECT_TRUE(containsInOrder(log, {"injected fault", "Snapshot captured: ", "Agent_OnAttach: load failed;"}, &missing))
      << missing << "\n"
      << log;
}

}  // namespace
}  // namespace kpxtest
