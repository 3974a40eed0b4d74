// The load sequence in a real JVM: the log lines in order, refusals with
// their codes and texts, the runtime archive on disk, the Java side's start
// and exit through a recording Core, and every enabled event reaching its
// handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

using testing::HasSubstr;
using testing::Not;

const char* const ARCHIVE = "/kpx201911131815.jar";

// The rest of the log line that starts with `prefix` after the uptime, or
// "<missing>".
std::string lineAfter(const std::string& log, const std::string& prefix) {
  size_t at = log.find(": " + prefix);
  if (at == std::string::npos) return "<missing>";
  at += 2 + prefix.size();
  return log.substr(at, log.find('\n', at) - at);
}

int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

bool isUpperHex8(const std::string& text) {
  return text.size() == 8 && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

std::string inOrder(const std::string& text, const std::vector<std::string>& parts) {
  std::string missing;
  return containsInOrder(text, parts, &missing) ? "" : "missing (in order): " + missing;
}

TEST(AgentLoadJvmTest, HelloRunsWithTheAgentAndLogsTheLoadInOrder) {
  JvmRun run;
  run.agentOptions = "sessionname=acc";
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "Hello\n");
  EXPECT_THAT(result.err, HasSubstr("[Tessaro Java Profiler 2019.8-b126] Log file: "));
  EXPECT_EQ(inOrder(result.log,
                    {"jvmtiVersion: ", "heap_sampling: capability is available", "asynchronous sampling: available",
                     "session_id: ", "line_method: 1", "JVMTI ", "; [Java 9 or newer]", "agentStart: OK",
                     "AddModuleExports returned 0:JVMTI_ERROR_NONE", "Retransform early class: java/io/FileInputStream",
                     "agentInit: OK", "vmInit: OK", "vmDeath: OK"}),
            "")
      << result.log;
  std::string version = lineAfter(result.log, "jvmtiVersion: ");
  EXPECT_TRUE(isUpperHex8(version)) << version;
  std::string summary = lineAfter(result.log, "JVMTI ");
  EXPECT_EQ(summary.substr(0, 8), version);
  // "<hex>; <version>; <vendor>; <info>; [Java 9 or newer]", none empty.
  std::vector<std::string> fields;
  for (size_t from = 0;;) {
    size_t to = summary.find("; ", from);
    fields.push_back(summary.substr(from, to == std::string::npos ? std::string::npos : to - from));
    if (to == std::string::npos) break;
    from = to + 2;
  }
  ASSERT_EQ(fields.size(), 5u) << summary;
  for (const std::string& field : fields) EXPECT_FALSE(field.empty()) << summary;
  EXPECT_EQ(fields[4], "[Java 9 or newer]");
  EXPECT_THAT(result.log, Not(HasSubstr("error")));
}

TEST(AgentLoadJvmTest, ArchiveIsReusedAndHealsAChangedByte) {
  JvmResult first = runJvm(JvmRun());
  ASSERT_EQ(first.exitCode, 0) << first.err;
  std::string path = first.tmpDir() + ARCHIVE;
  EXPECT_THAT(first.log, HasSubstr("Jar file created: " + path));
  std::string original = readFileText(path);
  ASSERT_FALSE(original.empty());
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  struct timespec written = info.st_mtim;

  JvmRun again;
  again.scratch = first.scratch;
  JvmResult second = runJvm(again);
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_THAT(second.log, HasSubstr("Reusing existing jar file: " + path));
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, written.tv_sec);
  EXPECT_EQ(info.st_mtim.tv_nsec, written.tv_nsec);

  std::string damaged = original;
  damaged[damaged.size() / 2] ^= 0x55;
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged; }
  JvmResult third = runJvm(again);
  ASSERT_EQ(third.exitCode, 0) << third.err;
  EXPECT_THAT(third.log, HasSubstr("Jar file exists but has wrong size or content: " + path));
  EXPECT_EQ(readFileText(path), original);
}

TEST(AgentLoadJvmTest, RefusalsEndTheProcessWithTheirCodes) {
  struct Case {
    const char* name;
    std::string options;
    bool raw;
    int code;
    std::string outText;
    std::string errText;
  };
  const std::string vmVersion = javaVmVersion();
  ASSERT_FALSE(vmVersion.empty());
  const Case cases[] = {
      {"missing tmpdir", "tmpdir=/nonexistent/x", false, 8, "",
       "Cannot start: failed to create jar file: /nonexistent/x/kpx201911131815.jar; to set alternate location for "
       "the file, use startup option 'tmpdir=<directory>'."},
      {"no version check", "", true, 16, "",
       "Cannot start: Java version " + vmVersion +
           " is not supported. Please check whether a newer version of Tessaro Java Profiler that supports it "
           "exists. You may also disable the version check by specifying the startup option "
           "'_no_java_version_check' at your own risk\n"},
      {"bad option", "foo", true, 3, "Cannot start: invalid option: foo\n", ""},
      {"bad option with the check off", "_no_java_version_check,foo", true, 3, "Cannot start: invalid option: foo\n",
       ""},
      {"value of a whole item", "exceptions=bogus", false, 3, "Cannot start: invalid option: exceptions=bogus\n", ""},
      {"value of a bare word", "sampling=on", false, 3, "Cannot start: invalid option: sampling=on\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JvmRun run;
    run.agentOptions = c.options;
    run.rawAgentOptions = c.raw;
    JvmResult result = runJvm(run);
    EXPECT_EQ(result.exitCode, c.code) << result.out << result.err;
    EXPECT_THAT(result.out, Not(HasSubstr("Hello")));
    if (!c.outText.empty()) {
      // At start-up the refusal and the usage are on standard output, the
      // refusal in the log as well.
      EXPECT_THAT(result.out, HasSubstr(c.outText));
      EXPECT_THAT(result.out, HasSubstr("JVMTI agent usage: -agentpath:<path to agent library>=[<option>, ...]"));
      EXPECT_THAT(result.err, Not(HasSubstr("invalid option")));
      EXPECT_THAT(result.err, Not(HasSubstr("agent usage")));
      // Without logdir= the log is under TESSARO_HOME.
      std::string log = c.raw ? readLogs(result.scratch + "/home/.kpx/log") : result.log;
      EXPECT_THAT(log, HasSubstr(c.outText));
    }
    if (!c.errText.empty()) {
      EXPECT_THAT(result.err, HasSubstr(c.errText));
    }
  }
}

// Where others can write the temporary directory, the archive goes to a
// kpx-<uid> inside it: one left readable by others serves, one others can
// change refuses the start.
TEST(AgentLoadJvmTest, ArchiveSubdirectoryOthersCanChangeRefusesTheStart) {
  const std::pair<mode_t, int> cases[] = {{0700, 0}, {0755, 0}, {0775, 8}, {0757, 8}};
  for (const auto& [mode, code] : cases) {
    SCOPED_TRACE(mode);
    JvmRun run;
    run.scratch = makeScratch();
    const std::string tmp = run.scratch + "/tmp";
    const std::string own = tmp + "/kpx-" + std::to_string(geteuid());
    ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chmod(own.c_str(), mode), 0);
    JvmResult result = runJvm(run);
    EXPECT_EQ(result.exitCode, code) << result.err;
    if (code == 0) {
      EXPECT_EQ(result.out, "Hello\n");
      EXPECT_THAT(result.log, HasSubstr("Jar file created: " + own + ARCHIVE));
    } else {
      EXPECT_THAT(result.err, HasSubstr("Cannot start: failed to create jar file: " + tmp + ARCHIVE));
    }
  }
}

TEST(AgentLoadJvmTest, RecordingCoreGetsTheOptionValues) {
  struct Case {
    const char* name;
    std::string options;
    std::string expected;
  };
  const Case cases[] = {
      {"defaults", "", "telemetryLimit=3600 enableOomeDumper=true triggers=[]"},
      {"telemetry period", "telemetrylimit=2,telemetryperiod=500", "telemetryLimit=14400 "},
      {"used memory trigger", "usedmem=70",
       "triggers=[HeapMemoryUsageListener usageThresholdPercent=70 minimumTimeToActivateMs=0 maxTriggerCount=1\n"
       "  CaptureMemorySnapshot\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JvmRun run;
    run.agentOptions =
        std::string("_agent_cp=") + KPX_TEST_CLASSES + ",sessionname=rec" + (c.options.empty() ? "" : "," + c.options);
    JvmResult result = runJvm(run);
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    EXPECT_THAT(result.out, HasSubstr(" sessionName=rec "));
    EXPECT_THAT(result.out, HasSubstr(c.expected));
    std::string sessionLine = lineAfter(result.log, "session_id: ");
    std::string sessionId = sessionLine.substr(0, sessionLine.find(' '));
    ASSERT_FALSE(sessionId.empty());
    EXPECT_THAT(result.out, HasSubstr(" sessionId=" + sessionId + " "));
    EXPECT_EQ(inOrder(result.out, {"init: ", "Hello\n", "runOnJvmExitTriggers\n", "notifySgOnJvmExit\n"}), "");
    EXPECT_THAT(result.out, Not(HasSubstr("captureSnapshotOnExit")));
  }
}

// A settings or triggers file that an option names and the agent cannot
// read is told of once each, on standard error unless quiet and always in
// the log; the program runs on the defaults with its own output.
TEST(AgentLoadJvmTest, AFileAnOptionNamesThatCannotBeReadIsToldOf) {
  struct Case {
    const char* options;
    int onStandardError;
  } cases[] = {{"sampling", 1}, {"sampling,quiet", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    JvmRun run;
    run.scratch = makeScratch();
    std::string missing = run.scratch + "/sampling-typo.txt";
    // A folder opens but cannot be read.
    std::string folder = run.scratch + "/home";
    run.agentOptions = std::string(c.options) + ",sampling_settings_path=" + missing + ",triggers=" + folder;
    JvmResult result = runJvm(run);
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    EXPECT_EQ(result.out, "Hello\n");
    const std::string told[] = {
        "Cannot read the file of sampling_settings_path= (the built-in defaults apply): " + missing +
            ": No such file or directory\n",
        "Cannot read the file of triggers= (the built-in defaults apply): " + folder + ": Is a directory\n"};
    for (const std::string& line : told) {
      EXPECT_EQ(occurrences(result.err, "[Tessaro Java Profiler 2019.8-b126] " + line), c.onStandardError)
          << result.err;
      EXPECT_EQ(occurrences(result.log, ": " + line), 1) << result.log;
    }
    EXPECT_THAT(result.log, HasSubstr("SamplingSettings: "));
  }
}

TEST(AgentLoadJvmTest, ExitSnapshotAndRefusedInit) {
  JvmRun memory;
  memory.agentOptions = std::string("_agent_cp=") + KPX_TEST_CLASSES + ",onexit=memory";
  JvmResult captured = runJvm(memory);
  ASSERT_EQ(captured.exitCode, 0) << captured.err;
  EXPECT_EQ(inOrder(captured.out, {"Hello\n", "notifySgOnJvmExit\n", "captureSnapshotOnExit: 1\n"}), "");

  JvmRun refused;
  refused.agentOptions = std::string("_agent_cp=") + KPX_TEST_CLASSES;
  refused.jvmArguments = {"-Dkpxtest.init=false"};
  JvmResult result = runJvm(refused);
  EXPECT_EQ(result.exitCode, 20);
  EXPECT_THAT(result.out, HasSubstr("error: agentInit: Core.init() returned false\n"));
  EXPECT_THAT(result.out, Not(HasSubstr("\nHello\n")));

  JvmRun nothing;
  nothing.agentOptions = "_agent_cp=/nonexistent/runtime";
  JvmResult missing = runJvm(nothing);
  EXPECT_EQ(missing.exitCode, 20);
  EXPECT_THAT(missing.log, HasSubstr("findClass failed: com/tessaro/runtime/Callback"));
  EXPECT_THAT(missing.out, Not(HasSubstr("Hello")));
}

// Tracing installs the line hook only when the Java side said it can write
// caller lines; without it, traced code runs with the shipped empty hook.
TEST(AgentLoadJvmTest, TheLineHookFollowsTheJavaSidesTracingSetUp) {
  const struct {
    const char* name;
    const char* property;
    const char* slot;
    bool warned;
  } cases[] = {
      {"lines available", "-Dkpxtest.setupTracing=true", "line slot 42\n", false},
      {"no Unsafe", "-Dkpxtest.setupTracing=false", "line slot 0\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JvmRun run;
    run.mainClass = "LineHook";
    run.agentOptions = std::string("_agent_cp=") + KPX_TEST_CLASSES + ",tracing,_instrument_all_methods";
    run.jvmArguments = {c.property};
    JvmResult result = runJvm(run);
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    EXPECT_THAT(result.out, HasSubstr(c.slot));
    EXPECT_THAT(result.out, HasSubstr("sum 1501390\n"));
    EXPECT_EQ(result.log.find("warning: lines not available (no Unsafe)") != std::string::npos, c.warned)
        << result.log;
    EXPECT_THAT(result.log, HasSubstr("CPU tracing started"));
    EXPECT_THAT(result.log, Not(HasSubstr("exception caught")));
  }
}

TEST(AgentLoadJvmTest, ProfilingOptionWhoseNativeIsNotBuiltIsLoggedAndTheProgramRunsOn) {
  JvmRun run;
  run.agentOptions = "sampling,allocsampled,monitors";
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "Hello\n");
  EXPECT_EQ(inOrder(result.log, {"onStartProfiling: will start CPU sampling...",
                                 "CPU sampling started",
                                 "onStartProfiling: will start allocation recording...",
                                 "Allocation recording started (sampled stacks)",
                                 "onStartProfiling: will start monitor profiling...",
                                 "Monitor profiling started",
                                 "onStartProfiling: done", "vmDeath: OK"}),
            "")
      << result.log;
}

// Each event the start-up enables leaves its handler's mark in the log or in
// a snapshot taken at the end. (Class prepare and object free are shown by
// the class-loading probe's test, the compiled-code events by asynchronous
// sampling's; the class-load handler does nothing.)
TEST(AgentLoadJvmTest, EveryEnabledEventReachesItsHandler) {
  const int STRING = 0, THREAD = 1, EXCEPTION = 14;
  JvmRun run;
  run.scratch = makeScratch();
  const std::string snapshot = run.scratch + "/events.snp";
  run.mainClass = "Events";
  run.agentOptions = "debug=bci";
  run.arguments = {snapshot};
  run.jvmArguments = {"-Xcheck:jni", "-XX:TieredStopAtLevel=1", "-XX:CompileThreshold=100"};
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  // The JNI checks see the handlers up to "worked"; the capture after it
  // is no handler.
  EXPECT_THAT(result.out.substr(0, result.out.find("worked ")) + result.err, Not(HasSubstr("WARNING")));
  EXPECT_THAT(result.out, HasSubstr("caught thrown on purpose"));
  EXPECT_THAT(result.out, HasSubstr("captured: null"));
  const std::pair<const char*, const char*> logged[] = {
      {"VMStart", "agentStart: OK"},
      {"VMInit", "vmInit: OK"},
      {"VMDeath", "vmDeath: OK"},
      {"ClassFileLoadHook", "ClassFileLoadHook: [4] Events$Loaded"},
  };
  for (const auto& [event, line] : logged) EXPECT_THAT(result.log, HasSubstr(line)) << event;
  EXPECT_THAT(result.log, Not(HasSubstr("warning: multiple ThreadStart events")));
  EXPECT_THAT(result.log, Not(HasSubstr("exception caught")));

  SnapshotTables t = SnapshotFile::read(snapshot).tables(1);
  auto text = [&](int64_t id) {
    auto found = t[STRING].find(static_cast<int>(id));
    return found == t[STRING].end() ? std::string("<absent>") : found->second.text;
  };
  // ThreadStart gives the worker its row and start, ThreadEnd its end.
  int workers = 0;
  for (const auto& [index, row] : t[THREAD]) {
    if (row.stamp <= 0 || text(row.fields[0]) != "events-worker") continue;
    workers++;
    EXPECT_GT(row.fields[4], 0) << "native thread id";
    EXPECT_GT(row.fields[6], 0) << "start";
    EXPECT_GE(row.fields[7], row.fields[6]) << "end";
    EXPECT_GT(row.fields[7], 0) << "end";
  }
  EXPECT_EQ(workers, 1);
  // Exception notes the throw, ExceptionCatch completes it with the catch.
  int64_t thrown = 0;
  for (const auto& [index, row] : t[EXCEPTION]) {
    if (row.stamp <= 0 || text(row.fields[3]) != "java.lang.IllegalStateException") continue;
    EXPECT_NE(row.fields[1], 0) << "throw frame";
    EXPECT_NE(row.fields[2], 0) << "catch frame";
    thrown += row.fields[4];
  }
  EXPECT_EQ(thrown, 1);
}

}  // namespace
}  // namespace kpxtest

namespace kpxtest {
namespace {

TEST(AgentLoadJvmTest, JavaReachesTheRegisteredNatives) {
  JvmRun run;
  run.mainClass = "Natives";
  run.agentOptions = "telemetryperiod=500";
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_THAT(result.out, testing::HasSubstr("status=10600\nphase=4\nperiod=500\n"
                                             "strId=1\nisLiveObjectID=false\nunsafe=true\nloader=null\n"));
  // Heap sampling takes the place of allocation instrumentation.
  EXPECT_THAT(result.out, testing::HasSubstr("capabilities=c0040\n"));
}

}  // namespace
}  // namespace kpxtest
