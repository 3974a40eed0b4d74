// Loading the agent into a running JVM with jcmd: the attach steps, a second
// attach, refusals handed back as the attach result while the program runs
// on, class loading and another attach while an attach is in flight, a
// program that ends during an attach, and attaches after a failed one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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

int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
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

JvmRun waiterWithoutAgent() {
  JvmRun run;
  run.withAgent = false;
  run.mainClass = "Waiter";
  run.jvmArguments = {"-Xcheck:jni"};
  return run;
}

const char* const NOTICE = "[Tessaro Java Profiler 2019.8-b126] ";
const char* const AGAIN =
    "Agent already loaded: the options of this attach are ignored, the agent keeps those it was loaded with";
const char* const NO_EXCEPTIONS =
    "Exceptions are not recorded after an attach: the JVM gives exception events only to an agent loaded at its "
    "start (-agentpath:)";

TEST(AttachJvmTest, AttachRunsTheAttachStepsAndASecondAttachFindsTheAgentLoaded) {
  JvmProcess process(waiterWithoutAgent());
  ASSERT_TRUE(process.waitForOutput("ready", 30));
  JvmRun probe;
  std::string scratch = makeScratch();
  std::string options = "_no_java_version_check," + privateOptions(scratch);

  EXPECT_THAT(attachAgent(process, options), HasSubstr("return code: 0"));
  EXPECT_THAT(attachAgent(process, options + ",onexit=snapshot"), HasSubstr("return code: 0"));
  process.writeLine("go");
  JvmResult result = process.finish();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "ready\ndone\n");
  EXPECT_EQ(result.err.find("WARNING"), std::string::npos) << result.err;
  // The second attach's code is 0 all the same: its options are said to be
  // ignored where the user looks, and indeed no exit snapshot comes.
  EXPECT_EQ(occurrences(result.err, std::string(NOTICE) + AGAIN + "\n"), 1) << result.err;
  EXPECT_EQ(occurrences(result.err, std::string(NOTICE) + NO_EXCEPTIONS + "\n"), 1) << result.err;
  EXPECT_THAT(result.err, Not(HasSubstr("Snapshot captured")));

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
  EXPECT_TRUE(containsInOrder(log, {"can_generate_exception_events: optional capability is not available\n",
                                    std::string(": ") + NO_EXCEPTIONS + "\n", "on_attach: OK"},
                              &missing))
      << missing << "\n"
      << log;
}

// An attach into a JVM whose agent started with it: the agent runs on as
// it was started (its exit snapshot still says so), and the attach's own
// options, told to be ignored, change nothing.
TEST(AttachJvmTest, AnAttachIntoAnAgentStartedWithTheJvmChangesNothing) {
  JvmRun run = waiterWithoutAgent();
  run.withAgent = true;
  run.scratch = makeScratch();
  std::string snapshots = run.scratch + "/snapshots";
  std::string elsewhere = run.scratch + "/elsewhere";
  run.agentOptions = "onexit=snapshot,dir=" + snapshots;
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput("ready", 30));
  EXPECT_THAT(attachAgent(process, "_no_java_version_check," + privateOptions(run.scratch) + ",dir=" + elsewhere),
              HasSubstr("return code: 0"));
  process.writeLine("go");
  JvmResult result = process.finish();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "ready\ndone\n");
  EXPECT_EQ(occurrences(result.err, std::string(NOTICE) + AGAIN + "\n"), 1) << result.err;
  EXPECT_THAT(directoryEntries(elsewhere), testing::IsEmpty());
  std::vector<std::string> files = directoryEntries(snapshots);
  ASSERT_EQ(files.size(), 1u) << result.err;
  // The header's flags: the current format, started with the JVM.
  EXPECT_EQ(SnapshotFile::read(snapshots + "/" + files[0]).value("snapshot_flags"), "33280");
}

// An attach told not to record exceptions is not told that it cannot; a
// quiet one says so in the log only. The program's output stays its own.
TEST(AttachJvmTest, OnlyAnAttachThatWouldRecordExceptionsSaysThatItCannot) {
  struct Case {
    const char* options;
    int onStandardError;
    int inTheLog;
  } cases[] = {{"exceptions=off", 0, 0}, {"quiet", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    JvmProcess process(waiterWithoutAgent());
    ASSERT_TRUE(process.waitForOutput("ready", 30));
    std::string scratch = makeScratch();
    EXPECT_THAT(attachAgent(process, "_no_java_version_check," + privateOptions(scratch) + "," + c.options),
                HasSubstr("return code: 0"));
    process.writeLine("go");
    JvmResult result = process.finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "ready\ndone\n");
    EXPECT_EQ(occurrences(result.err, NO_EXCEPTIONS), c.onStandardError) << result.err;
    std::string log = readLogs(scratch + "/log");
    EXPECT_EQ(occurrences(log, NO_EXCEPTIONS), c.inTheLog) << log;
    EXPECT_THAT(log, HasSubstr("on_attach: OK"));
  }
}

const char* const USAGE_LINE =
    "Tessaro Java Profiler 2019.8 JVMTI agent usage: -agentpath:<path to agent library>=[<option>, ...]\n";

// Each refusal is told on standard error and in the log, the usage with
// the option refusals; the program's standard output stays its own. Only
// the attach that succeeds says that it records no exceptions.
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
      {"no archive", "_no_java_version_check,logdir=" + scratch + "/log,tmpdir=/nonexistent/x", "return code: 8",
       {"Cannot start: failed to create jar file: /nonexistent/x/kpx201911131815.jar; "}},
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
  EXPECT_EQ(occurrences(result.err, NO_EXCEPTIONS), 1) << result.err;
  EXPECT_EQ(occurrences(log, NO_EXCEPTIONS), 1) << log;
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

// Polls the condition every 50 ms until it holds or the seconds pass.
bool waitUntil(const std::function<bool()>& condition, int seconds) {
  for (int i = 0; i < seconds * 20; i++) {
    if (condition()) return true;
    struct timespec step = {0, 50000000};
    nanosleep(&step, nullptr);
  }
  return condition();
}

void touch(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

// An attach request that waits for the JVM's attach listener: a connection
// to the listener's socket not accepted yet, which /proc/net/unix lists
// under the socket's path with no inode.
bool attachRequestWaits(pid_t pid) {
  std::istringstream table(readFileText("/proc/net/unix"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, path;
    fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> path;
    if (inode == "0" && path.find("/.java_pid" + std::to_string(pid)) != std::string::npos) return true;
  }
  return false;
}

// An attach held in its pass over the loaded classes (a test stall point):
// the program still loads a class (the load hook takes the global lock),
// and a second attach, queued meanwhile, waits for the first, then finds
// the agent loaded and its own mode unused.
TEST(AttachJvmTest, WhileAnAttachCollectsItsClassesClassesLoadAndAnotherAttachWaits) {
  JvmRun run = waiterWithoutAgent();
  run.scratch = makeScratch();
  std::string release = run.scratch + "/release";
  run.environment = {std::string("LD_PRELOAD=") + KPX_INJECTED_FAULT_LIBRARY,
                     "KPX_INJECTED_FAULT=attach tagging pass", "KPX_INJECTED_FAULT_RELEASE=" + release};
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput("ready", 30));
  std::string scratch = makeScratch();
  std::string options = "_no_java_version_check," + privateOptions(scratch);
  std::string first;
  std::thread attach([&] { first = attachAgent(process, options + ",tracing"); });
  EXPECT_TRUE(waitUntil([&] { return access((release + ".reached").c_str(), F_OK) == 0; }, 30));
  std::string second;
  std::thread again([&] { second = attachAgent(process, options + ",call_counting"); });
  process.writeLine("load");
  EXPECT_TRUE(process.waitForOutput("loaded", 20));
  EXPECT_TRUE(waitUntil([&] { return attachRequestWaits(process.pid()); }, 30));
  touch(release);
  attach.join();
  again.join();
  EXPECT_THAT(first, HasSubstr("return code: 0"));
  EXPECT_THAT(second, HasSubstr("return code: 0"));
  process.writeLine("go");
  JvmResult result = process.finish();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // -Xcheck:jni would write its warnings between the lines.
  EXPECT_EQ(result.out, "ready\nloaded\ndone\n");

  std::string log = readLogs(scratch + "/log");
  std::string missing;
  EXPECT_TRUE(containsInOrder(log,
                              {" (loaded before agent attached)\n", " done, 0 remains\n", "CPU tracing started",
                               "on_attach: OK", "Agent_OnAttach: orig_options=", "Agent already loaded"},
                              &missing))
      << missing << "\n"
      << log;
  EXPECT_EQ(occurrences(log, "Agent already loaded"), 1) << log;
  EXPECT_EQ(occurrences(result.err, AGAIN), 1) << result.err;
  EXPECT_THAT(log, Not(HasSubstr("Call counting started")));
  EXPECT_THAT(log, Not(HasSubstr("exception caught")));
}

// The program ends while the attach retransforms in small batches with
// pauses: the attach stops after the batch in flight and returns its code,
// and the log and the exit snapshot's notice say how many classes were
// left uninstrumented.
TEST(AttachJvmTest, AProgramEndingDuringTheAttachIsToldWhatWasLeft) {
  JvmProcess process(waiterWithoutAgent());
  ASSERT_TRUE(process.waitForOutput("ready", 30));
  std::string scratch = makeScratch();
  std::string options = "_no_java_version_check," + privateOptions(scratch) +
                        ",tracing,onexit=snapshot,dir=" + scratch +
                        "/snapshots,_on_attach_retransform_batch_size=20,_on_attach_retransform_pause_ms=300";
  std::string output;
  std::thread attach([&] { output = attachAgent(process, options); });
  EXPECT_TRUE(waitUntil([&] { return readLogs(scratch + "/log").find("Class retransform: 20 done") != std::string::npos; },
                        30));
  process.writeLine("go");
  JvmResult result = process.finish();
  attach.join();
  EXPECT_THAT(output, HasSubstr("return code: 0"));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "ready\ndone\n");

  std::string log = readLogs(scratch + "/log");
  std::smatch last;
  std::regex batch("Class retransform: 20 done, ([0-9]+) remains\n");
  for (std::sregex_iterator it(log.begin(), log.end(), batch), end; it != end; ++it) last = *it;
  ASSERT_FALSE(last.empty()) << log;
  std::string note = "Retransformation after attach stopped at JVM exit: " + last[1].str() +
                     " classes loaded before the attach left uninstrumented";
  // Its own line, and the snapshot's.
  EXPECT_EQ(occurrences(log, note), 2) << log;
  EXPECT_THAT(log, Not(HasSubstr(" done, 0 remains")));
  std::string missing;
  EXPECT_TRUE(containsInOrder(log, {"on_attach: OK", ": " + note + "\n", "Snapshot captured: ", " (" + note + ")\n"},
                              &missing))
      << missing << "\n"
      << log;
  std::smatch captured;
  ASSERT_TRUE(std::regex_search(result.err, captured,
                                std::regex("Snapshot captured: ([^\n]+\\.snp) \\(" + note + "\\)\n")))
      << result.err;
  // The snapshot says so too, in its messages.
  SnapshotTables tables = SnapshotFile::read(captured[1].str()).tables(1);
  bool said = false;
  for (const auto& [index, row] : tables[0]) said = said || row.text == note;
  EXPECT_TRUE(said);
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
